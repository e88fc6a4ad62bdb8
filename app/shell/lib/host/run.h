#pragma once
// The process entry of the desktop program: assembles the desktop application (the notification,
// autostart and self-update facilities, the window-event handler, the set-up hook, the page's
// command handler), has the compiled-in context built on a thread with an 8 MiB stack, builds the
// application and runs its event loop. The process ends from within.

#include <memory>
#include <string>
#include <vector>

#include "base/deployment.h"
#include "platform/browser_opener.h"

namespace morvik::shell {

struct RunOptions {
  // The process arguments after the program's name ("--hidden").
  std::vector<std::string> args;
  // Lets a WebDriver session take over the window. The shipped program never sets it; only the
  // sandbox build does.
  bool allow_automation = false;
  // The browser that the sign-in and the exchange guide open; the platform's own when null. Only
  // the sandbox build hands in a stand-in.
  std::shared_ptr<platform::BrowserOpener> browser;
};

// Runs the program with `deployment` (the outside addresses and keys of one installation).
[[noreturn]] void run(const Deployment& deployment, const RunOptions& options);

}  // namespace morvik::shell
