#pragma once
// The set-up hook of the desktop application: where the shell's shared state comes into being
// (reporter, runner slot, notifier, scheduler state), the scheduler thread starts, the tray is
// built, the window is hidden for a hidden start, the start-up update check is spawned, and the
// page bridge is connected to the command dispatcher.

#include <expected>
#include <memory>
#include <string>

#include "app/shell/lib/desktop_app.h"
#include "app/shell/shell_env.h"
#include "base/time.h"
#include "platform/async_runtime.h"
#include "platform/browser_opener.h"

namespace morvik::shell {

// What set-up is handed down from `run`.
struct SetupDeps {
  ShellEnv env;
  std::shared_ptr<platform::BrowserOpener> browser;
  std::shared_ptr<platform::AsyncRuntime> runtime;
  // The scheduler thread's sleeper (its 10 s start and 300 s pauses).
  Sleeper* scheduler_sleeper = &thread_sleeper();
};

// Runs once on the main thread while the application is built. The error is the text of the
// framework's failure (the data directory) or of the ShellError that stopped start-up.
std::expected<void, std::string> setup_app(DesktopApp& app, const SetupDeps& deps);

// Hands a page call to the bridge that set-up connected (refused before set-up has run).
void handle_page_call(DesktopApp& app, platform::PageCall call,
                      std::unique_ptr<platform::PageReply> reply);

}  // namespace morvik::shell
