#pragma once
// The shell's place in the desktop application: its set-up hook, where the shell's shared state
// comes into being (reporter, runner slot, notifier, scheduler state), the scheduler thread starts,
// the tray is built, the window is hidden for a hidden start, the start-up update check is spawned,
// and the page bridge is connected to the command dispatcher; and the handlers that the builder
// takes before it runs (the window events, the system's request to end, the page's calls).

#include <expected>
#include <memory>
#include <string>

#include "app/shell/lib/desktop_app.h"
#include "app/shell/shell_env.h"
#include "base/time.h"
#include "platform/async_runtime.h"
#include "platform/browser_opener.h"

namespace morvik::shell {

struct ShellState;
struct PageConnection;

// What set-up is handed down from `run`.
struct SetupDeps {
  ShellEnv env;
  std::shared_ptr<platform::BrowserOpener> browser;
  std::shared_ptr<platform::AsyncRuntime> runtime;
  // The scheduler thread's sleeper (its 10 s start and 300 s pauses).
  Sleeper* scheduler_sleeper = &thread_sleeper();
};

// The shell's own pieces, as set-up makes them: the state that the commands, the scheduler and the
// window events share, and the page's connection to the commands. The handlers that the builder
// takes before set-up runs hold them from the start and find them filled once it has run; set-up
// and those handlers all run on the main thread.
struct ShellPieces {
  std::shared_ptr<ShellState> state;
  std::shared_ptr<PageConnection> page;
};

// Runs once on the main thread while the application is built and fills `pieces`. The error is
// the text of the framework's failure (the data directory) or of the ShellError that stopped
// start-up.
std::expected<void, std::string> setup_app(DesktopApp& app, const SetupDeps& deps,
                                           ShellPieces& pieces);

// Hands a page call to the bridge that set-up connected (refused before set-up has run).
void handle_page_call(const ShellPieces& pieces, platform::PageCall call,
                      std::unique_ptr<platform::PageReply> reply);

// Gives the builder the shell's window-event and end-session handlers, its set-up hook and its
// page-call handler, all sharing one ShellPieces, which is returned for tests to look into.
std::shared_ptr<const ShellPieces> add_shell(DesktopAppBuilder& builder, SetupDeps deps);

}  // namespace morvik::shell
