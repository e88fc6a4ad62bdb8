#pragma once
// The desktop application as the shell assembles and runs it: the builder takes the plugins, the
// window-event handler, the set-up hook and the page's command handler in the order the shell
// adds them, and builds the application from the compiled-in context: the framework creates the
// window "main" and its page, then the set-up hook runs. The application object is the handle
// that the shell's handlers, the notifier and the update checks hold.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/lib/app_context.h"
#include "platform/desktop.h"
#include "platform/state_store.h"

namespace morvik::shell {

class DesktopApp;

// What the user is told while the exit waits for a run.
inline constexpr std::string_view kExitWaitText = "실행 중인 리밸런싱이 끝나면 종료합니다";

// How the process ends: by default the logs are flushed and the process ends at once, without
// running destructors under threads that may still be live. Tests record the call instead.
using ProcessEnd = std::function<void(int exit_code)>;
void end_process_now(int exit_code);

class DesktopApp {
 public:
  DesktopApp(std::shared_ptr<const AppContext> context, std::vector<std::string> args,
             ProcessEnd end_process);

  platform::Desktop& desktop() { return *desktop_; }
  const AppContext& context() const { return *context_; }
  // The process arguments after the program's name.
  const std::vector<std::string>& args() const { return args_; }
  // Whether `arg` is among the process arguments, compared whole, byte for byte.
  bool has_arg(std::string_view arg) const;
  platform::StateStore& states() { return states_; }

  // What the tray's menu and icon do; build_tray sets them.
  std::function<void(DesktopApp&, std::string_view item_id)> on_tray_menu;
  std::function<void(DesktopApp&, platform::TrayIconEvent)> on_tray_icon;

  // What the exit waits for: the run in progress. Set once by set-up.
  struct ExitGate {
    // True while something holds what the exit waits for (a run holds the runner slot).
    std::function<bool()> busy;
    // Called on the exit thread: waits for it and returns what is to be held while the process
    // ends (the runner slot).
    std::function<std::shared_ptr<void>()> pass;
  };
  void set_exit_gate(ExitGate gate);

  // Ends the application with `exit_code` once the exit gate is passed, on a thread of its own.
  // The window stays as it is meanwhile, so a run that is still placing orders is seen; when the
  // gate is busy the user is told that the program ends after the run. `limit` bounds the wait
  // (the system's log-off or a termination signal): when it passes first, the process ends
  // anyway. Only the first call starts the exit; a later call can only shorten the limit.
  void exit(int exit_code, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  bool exiting() const { return exiting_.load(); }
  // Whether an exit now would wait: something holds what the exit waits for (a run). What the
  // system's question before a log-off is answered with; it ends nothing.
  bool exit_would_wait();

  // Used by the builder only.
  void attach(std::unique_ptr<platform::Desktop> desktop) { desktop_ = std::move(desktop); }

 private:
  std::shared_ptr<const AppContext> context_;
  std::vector<std::string> args_;
  ProcessEnd end_process_;
  std::unique_ptr<platform::Desktop> desktop_;
  platform::StateStore states_;
  struct ExitWait;
  std::mutex gate_mutex_;
  ExitGate exit_gate_;
  std::shared_ptr<ExitWait> exit_wait_;
  std::atomic<bool> exiting_{false};
};

using DesktopFactory = std::function<std::expected<std::unique_ptr<platform::Desktop>, std::string>(
    platform::DesktopSpec)>;

// A plugin registers its facility as a shared state of the application being built.
using Plugin = std::function<void(DesktopApp&)>;
using SetupHook = std::function<std::expected<void, std::string>(DesktopApp&)>;
// A close request of the window `label`: true lets the window close.
using WindowEventHandler = std::function<bool(DesktopApp&, std::string_view label)>;
// The system asks the program to end (log-off, shutdown, a termination signal): true lets the
// framework end it now; false means the application ends itself (through DesktopApp::exit).
using EndSessionHandler = std::function<bool(DesktopApp&)>;
using PageCallHandler =
    std::function<void(DesktopApp&, platform::PageCall, std::unique_ptr<platform::PageReply>)>;

struct BuildOptions {
  std::vector<std::string> args;
  bool allow_automation = false;
  DesktopFactory factory;  // the framework: platform::make_desktop, or a test's fake
  ProcessEnd end_process;  // default: end_process_now
};

class DesktopAppBuilder {
 public:
  DesktopAppBuilder& plugin(Plugin plugin);
  DesktopAppBuilder& on_window_event(WindowEventHandler handler);
  DesktopAppBuilder& on_end_session(EndSessionHandler handler);
  DesktopAppBuilder& setup(SetupHook hook);
  DesktopAppBuilder& invoke_handler(PageCallHandler handler);

  // Builds the application: the plugins in the order added, the framework with its window and
  // page, then the set-up hook. Fails with the framework's text, or "설정 훅 실패: " and the hook's
  // error text.
  std::expected<std::unique_ptr<DesktopApp>, std::string> build(
      std::shared_ptr<const AppContext> context, BuildOptions options);

 private:
  std::vector<Plugin> plugins_;
  WindowEventHandler window_event_;
  EndSessionHandler end_session_;
  SetupHook setup_;
  PageCallHandler invoke_;
};

// The framework's description of the application's window and page, from the context.
platform::DesktopSpec desktop_spec(const AppContext& context, bool allow_automation);

}  // namespace morvik::shell
