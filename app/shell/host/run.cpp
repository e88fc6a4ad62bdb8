#include "app/shell/host/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/shell/desktop/app_context.h"
#include "app/shell/desktop/command_queue.h"
#include "app/shell/desktop/desktop_app.h"
#include "app/shell/desktop/facility_host.h"
#include "app/shell/desktop/frontend.h"
#include "app/shell/desktop/page_bridge.h"
#include "app/shell/desktop/tray.h"
#include "base/log.h"
#include "platform/desktop_notifications.h"
#include "platform/program_file.h"
#include "platform/stack_thread.h"
#include "platform/startup_entry.h"

namespace morvik::shell {

namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

// What the page's calls go through, built once the application exists.
struct BridgeState {
  std::unique_ptr<CommandQueue> command_thread;
  std::unique_ptr<HostFacilities> facilities;
  std::unique_ptr<PageBridge> bridge;
};

[[noreturn]] void fail_start(const std::string& text) {
  logger("morvik_shell")->critical("Morvik 셸 기동 실패: {}", text);
  end_process_now(1);
  std::abort();
}

}  // namespace

void run(const Deployment& deployment, const RunOptions& options) {
  DesktopAppBuilder builder;
  builder
      .plugin([](DesktopApp& app) {
        app.states().manage<platform::DesktopNotifications>(
            platform::make_desktop_notifications(PRODUCT_NAME));
      })
      .plugin([](DesktopApp& app) {
        auto program = platform::running_program_path();
        app.states().manage<platform::AutostartEntry>(platform::make_startup_entry(
            PRODUCT_NAME, program ? *program : std::filesystem::path(), {"--hidden"}));
      })
      .on_window_event([](DesktopApp&, std::string_view) { return true; })
      .setup([](DesktopApp& app) -> std::expected<void, std::string> {
        auto state = std::make_shared<BridgeState>();
        state->command_thread = std::make_unique<CommandQueue>("morvik-commands");
        state->facilities = std::make_unique<HostFacilities>(
            app.context(), app.states().get<platform::AutostartEntry>(),
            app.states().get<platform::DesktopNotifications>());
        CommandRoutes routes{
            .invoke = [](std::string_view command, const nlohmann::json&) -> CommandResult {
              return std::unexpected(fmt::format("Command {} not found", command));
            },
            .thread_of = [](std::string_view) -> std::string_view { return "main"; },
            .spawn_async =
                [](std::function<void()> task) {
                  std::thread(std::move(task)).detach();
                  return true;
                },
        };
        state->bridge = std::make_unique<PageBridge>(app.context().access, std::move(routes),
                                                     *state->command_thread, *state->facilities);
        app.states().manage<BridgeState>(state);
        if (auto tray = build_tray(app); !tray)
          logger("morvik_shell")->warn("트레이 생성 실패: {}", tray.error());
        return {};
      })
      .invoke_handler([](DesktopApp& app, platform::PageCall call,
                         std::unique_ptr<platform::PageReply> reply) {
        auto state = app.states().get<BridgeState>();
        if (!state) {
          reply->reject("명령을 처리할 곳이 없음");
          return;
        }
        state->bridge->handle(std::move(call), std::move(reply));
      });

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
  if (!started) fail_start("unable to create thread with 8MiB stack: " + started.error());
  if (!context) {
    std::fprintf(stderr, "생성된 앱 컨텍스트를 만들지 못함: %s\n", context_error.c_str());
    std::_Exit(101);
  }

  auto app = builder.build(context, {.args = options.args,
                                     .allow_automation = options.allow_automation,
                                     .factory = platform::make_desktop});
  if (!app) fail_start(app.error());
  const int code = (*app)->desktop().run();
  end_process_now(code);
  std::abort();
}

}  // namespace morvik::shell
