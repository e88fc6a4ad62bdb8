#include "app/shell/lib/host/run.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/shell/lib/app_context.h"
#include "app/shell/lib/desktop_app.h"
#include "app/shell/lib/frontend.h"
#include "app/shell/lib/setup.h"
#include "app/shell/lib/tray.h"
#include "app/shell/lib/update_checks.h"
#include "app/shell/shell_env.h"
#include "app/shell/telemetry/panic_hook.h"
#include "base/log.h"
#include "base/log_file.h"
#include "platform/app_data_dir.h"
#include "platform/autostart.h"
#include "platform/browser_opener.h"
#include "platform/credential_store.h"
#include "platform/desktop_notifications.h"
#include "platform/program_file.h"
#include "platform/runtime/thread_pool.h"
#include "platform/single_instance.h"
#include "platform/stack_thread.h"
#include "platform/start_failure.h"

namespace morvik::shell {

namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

// The application once it is built, for the second start's request to show its window.
std::atomic<DesktopApp*> running_app{nullptr};

}  // namespace

void run(const Deployment& deployment, const RunOptions& options) {
  // Until set-up installs the hook with its reporter, a panic is not reported, but it still ends
  // the process with the panic's status and its text, never by the runtime's abort.
  install_panic_hook(nullptr);
  // One copy per user: a second start brings the first copy's window to the front and ends, so
  // two schedulers never run cycles on one store and account. A first copy that is ending says
  // so, and this start waits for its end, for a bounded time. Without a usable lock no copy runs.
  std::unique_ptr<platform::InstanceLock> instance;
  if (auto dir = platform::app_data_dir(APP_IDENTIFIER)) {
    auto claim = platform::claim_single_instance(*dir, [] {
      DesktopApp* app = running_app.load();
      // The program started in this one's place after an update asks while this copy still holds
      // the lock: it waits for this copy's end.
      if (app && (app->exiting() || restarting_after_update(*app)))
        return platform::ShowAnswer::Ending;
      if (app) app->desktop().post([app] { show_main_window(*app); });
      return platform::ShowAnswer::Shown;
    });
    if (!claim) {
      const std::string text = "Morvik을 시작하지 않음: " + claim.error();
      logger("morvik_shell")->error("{}", text);
      std::fprintf(stderr, "%s\n", text.c_str());
      platform::show_start_failure(PRODUCT_NAME, text);
      end_process_now(1);
    }
    if (!claim->lock) {
      const std::string text = "이미 실행 중인 Morvik이 있어 그 창을 앞으로 가져오고 끝냄";
      logger("morvik_shell")->info("{}", text);
      std::fprintf(stderr, "%s\n", text.c_str());
      platform::show_start_notice(PRODUCT_NAME, text);
      end_process_now(0);
    }
    if (claim->waited_for_earlier_copy)
      logger("morvik_shell")->info("먼저 실행된 Morvik이 끝나 이어서 시작");
    instance = std::move(claim->lock);
    // The log goes to a file there as well, for the user to attach to a report.
    if (auto file = add_log_file(*dir / u8"logs"); !file)
      logger("morvik_shell")->warn("로그 파일을 쓸 수 없음: {}", file.error());
  }
  const auto program = platform::running_program_path();
  SetupDeps deps{
      .env = make_shell_env(deployment, platform::make_credential_store(),
                            std::string(APP_IDENTIFIER)),
      .browser = options.browser ? options.browser : platform::make_browser_opener(),
      .runtime = std::make_shared<platform::ThreadPoolRuntime>(),
  };

  DesktopAppBuilder builder;
  builder
      .plugin([](DesktopApp& app) {
        app.states().manage<platform::DesktopNotifications>(
            platform::make_desktop_notifications(PRODUCT_NAME));
      })
      .plugin([program](DesktopApp& app) {
        app.states().manage<platform::AutostartEntry>(platform::make_startup_entry(
            PRODUCT_NAME, program ? *program : std::filesystem::path(), {"--hidden"}));
      })
      .plugin([program](DesktopApp& app) {
        app.states().manage<UpdaterPlugin>(make_updater_plugin(
            app.context(), program ? platform::make_program_file(*program) : nullptr, app.args()));
      });
  add_shell(builder, std::move(deps));

  std::shared_ptr<const AppContext> context;
  std::string context_error;
  auto started = platform::run_on_thread_with_stack(kContextStackBytes, [&] {
    auto built = generated_context_builder(embedded_frontend(), deployment.maker_site_url,
                                           deployment.updater_public_key);
    if (built) {
      context = std::make_shared<const AppContext>(std::move(*built));
    } else {
      context_error = built.error();
    }
  });
  if (!started) panic("unable to create thread with 8MiB stack: " + started.error());
  if (!context) {
    std::fprintf(stderr, "생성된 앱 컨텍스트를 만들지 못함: %s\n", context_error.c_str());
    std::_Exit(101);
  }

  auto app = builder.build(context, {.args = options.args,
                                     .allow_automation = options.allow_automation,
                                     .factory = platform::make_desktop});
  // Reported with the source "panic" once set-up has installed the hook; the process then ends
  // with the start failure's status. The user is shown why first: the Windows program has no
  // console.
  if (!app) {
    logger("morvik_shell")->error("Morvik 셸 기동 실패: {}", app.error());
    platform::show_start_failure(PRODUCT_NAME, app.error());
    panic_start_failure(app.error());
  }
  running_app.store(app->get());
  const int code = (*app)->desktop().run();
  end_process_now(code);
  std::abort();
}

}  // namespace morvik::shell
