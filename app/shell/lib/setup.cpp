#include "app/shell/lib/setup.h"

#include "app/shell/commands/invoke_handler.h"
#include "app/shell/core_state.h"
#include "app/shell/data_dir.h"
#include "app/shell/engine_assembly.h"
#include "app/shell/lib/app_notifier.h"
#include "app/shell/lib/command_thread.h"
#include "app/shell/lib/facility_host.h"
#include "app/shell/lib/page_bridge.h"
#include "app/shell/lib/tray.h"
#include "app/shell/lib/update_checks.h"
#include "app/shell/lib/window_events.h"
#include "app/shell/scheduler/scheduler.h"
#include "app/shell/settings.h"
#include "app/shell/shell_state.h"
#include "app/shell/telemetry/panic_hook.h"
#include "app/shell/telemetry/telemetry.h"
#include "app/shell/token_storage.h"
#include "base/log.h"
#include "platform/autostart.h"
#include "platform/desktop_notifications.h"

namespace morvik::shell {

// The page bridge with the command thread it queues on and the facility commands it serves.
struct PageConnection {
  std::unique_ptr<CommandThread> command_thread;
  std::unique_ptr<HostFacilities> facilities;
  std::unique_ptr<PageBridge> bridge;
};

namespace {

// While the application ends, the window stays to show the run it waits for; a command then could
// start what the exit does not wait for, so only the commands whose row says so are answered (the
// page's state poll and its error reports).
constexpr std::string_view kExitingRefusal = "Morvik을 종료하는 중이라 새 명령을 받지 않습니다";

bool refused_while_exiting(const DesktopApp& app, std::string_view command) {
  return app.exiting() && !answered_while_exiting(command);
}

std::shared_ptr<PageConnection> connect_page(DesktopApp& app, std::shared_ptr<ShellState> state) {
  DesktopApp* handle = &app;
  auto connection = std::make_shared<PageConnection>();
  connection->command_thread =
      std::make_unique<CommandThread>("morvik-commands", state->report_panic);
  connection->facilities =
      std::make_unique<HostFacilities>(app.context(), app.states().get<platform::AutostartEntry>(),
                                       app.states().get<platform::DesktopNotifications>());
  CommandRoutes routes{
      .invoke = [state, handle](std::string_view command,
                                const nlohmann::json& args) -> CommandResult {
        if (refused_while_exiting(*handle, command))
          return std::unexpected(std::string(kExitingRefusal));
        return invoke_handler(*state, command, args);
      },
      .route_of = route_of,
      .invoke_async =
          [state, handle](std::string_view command, nlohmann::json args,
                          std::function<void(CommandResult)> done) {
            if (refused_while_exiting(*handle, command)) {
              done(std::unexpected(std::string(kExitingRefusal)));
              return;
            }
            invoke_async(*state, command, std::move(args),
                         [done = std::move(done)](InvokeReply reply) { done(std::move(reply)); });
          },
      .spawn =
          [runtime = state->runtime](std::function<void()> task) {
            return runtime && runtime->spawn(std::move(task));
          },
  };
  connection->bridge =
      std::make_unique<PageBridge>(app.context().access, std::move(routes),
                                   *connection->command_thread, *connection->facilities);
  return connection;
}

}  // namespace

std::expected<void, std::string> setup_app(DesktopApp& app, const SetupDeps& deps,
                                           ShellPieces& pieces) {
  const ShellEnv& env = deps.env;
  auto dir = ensure_app_data_dir(env);
  if (!dir) return std::unexpected(dir.error().text());

  // Reports from here on go to the built-in signal server, whatever the settings hold, and every
  // panic of the process is reported.
  auto reporter = Telemetry::create(*dir, app.context().package.version.text(),
                                    env.deployment.signal_server_url);
  install_panic_hook(reporter);

  // A plain-text token of an earlier installation moves into the credential store first.
  migrate_plaintext_token(*env.credentials, *dir);
  // Tokens of an earlier version name no server: they are marked as the settings' server's.
  mark_bare_tokens_issuer(*env.credentials, *dir);
  auto runner = init_core(env);
  // Stored tokens that the server in the settings did not issue are not sent: the program starts
  // without an engine, and the user is asked to sign in again.
  std::optional<std::string> sign_in_again;
  if (!runner && runner.error().kind == ShellError::Kind::Unconfigured) {
    sign_in_again = runner.error().detail;
    runner = nullptr;
  }
  if (!runner) {
    const std::string text = runner.error().text();
    reporter->report("startup", text);
    return std::unexpected(text);
  }

  auto core = std::make_shared<CoreState>(std::move(*runner));
  // The process never ends while a run holds the slot: the exit waits for it and keeps it. Nor
  // while a sign-in is being stored (its tokens and server are written one after another, for a
  // moment): the exit then waits for the credentials lock as well, and keeps it.
  struct Held {
    CoreState::Guard slot;
    std::unique_lock<std::mutex> credentials;
  };
  app.set_exit_gate({
      .busy =
          [core] {
            auto held = core->try_lock();
            return held && !held->has_value();
          },
      .pass = [core]() -> std::shared_ptr<void> {
        core->begin_ending();
        CoreState::Guard slot = core->lock_ignoring_poison();
        std::unique_lock credentials(credentials_lock());
        return std::make_shared<Held>(std::move(slot), std::move(credentials));
      },
  });

  auto notifier = std::make_shared<AppNotifier>(app);
  if (sign_in_again) {
    logger("morvik_shell")->warn("{}", *sign_in_again);
    if (auto shown = notifier->notify(core::NotifyKind::Reauth, *sign_in_again); !shown)
      logger("morvik_shell")->warn("알림 발송 실패: {}", shown.error().text());
  }

  const StartupOptions options = load_startup_options(*dir);
  auto scheduler = std::make_shared<SchedulerShared>(options.auto_rebalance, options.budget_cap);

  auto state = std::make_shared<ShellState>();
  state->env = env;
  state->browser = deps.browser;
  state->autostart = app.states().get<platform::AutostartEntry>();
  state->runtime = deps.runtime;
  state->core = core;
  state->notifier = notifier;
  state->scheduler = scheduler;
  state->reporter = reporter;
  state->report_panic = [reporter](const std::string& what) { reporter->report_panic(what); };
  pieces.state = state;

  const UpdateCheckDeps checks{.core = core, .runtime = deps.runtime};
  SchedulerDeps automatic =
      scheduler_deps(*state, *dir, std::make_shared<AppPeriodicUpdateCheck>(app, checks));
  automatic.sleeper = deps.scheduler_sleeper;
  spawn_scheduler(std::move(automatic));

  if (auto tray = build_tray(app); !tray) {
    // A desktop without a notification area (a server, a virtual display) is no fault: the
    // program runs without its icon, and the window works as before.
    if (tray.error().find(kNoNotificationArea) != std::string::npos) {
      logger("morvik_shell")->info("{}: {}", kNoTrayLine, tray.error());
    } else {
      logger("morvik_shell")->warn("트레이 생성 실패: {}", tray.error());
    }
  }

  // A hidden start needs a tray to bring the window back; without one the flag is ignored.
  if (options.auto_rebalance && app.has_arg("--hidden") && app.desktop().tray_available())
    if (platform::DesktopWindow* window = app.desktop().window(MAIN_WINDOW_LABEL)) window->hide();

  pieces.page = connect_page(app, state);

  if (deps.runtime) {
    DesktopApp* handle = &app;
    deps.runtime->spawn([handle, checks, reporter] {
      check_update_at_startup(*handle, checks,
                              [reporter](std::string_view source, std::string_view text) {
                                reporter->report_in_background(source, text);
                              });
    });
  }
  return {};
}

void handle_page_call(const ShellPieces& pieces, platform::PageCall call,
                      std::unique_ptr<platform::PageReply> reply) {
  if (!pieces.page) {
    reply->reject("아직 준비되지 않음");
    return;
  }
  pieces.page->bridge->handle(std::move(call), std::move(reply));
}

std::shared_ptr<const ShellPieces> add_shell(DesktopAppBuilder& builder, SetupDeps deps) {
  auto pieces = std::make_shared<ShellPieces>();
  builder
      .on_window_event([pieces](DesktopApp& app, std::string_view label) {
        return on_window_event(app, pieces->state ? pieces->state->scheduler.get() : nullptr,
                               label);
      })
      .on_end_session(on_end_session)
      .setup([deps = std::move(deps), pieces](DesktopApp& app) {
        return setup_app(app, deps, *pieces);
      })
      .invoke_handler([pieces](DesktopApp&, platform::PageCall call,
                               std::unique_ptr<platform::PageReply> reply) {
        handle_page_call(*pieces, std::move(call), std::move(reply));
      });
  return pieces;
}

}  // namespace morvik::shell
