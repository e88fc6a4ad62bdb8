#pragma once
// The page's side of the bridge: scripts that build the page-global object window.__DESKTOP__.
// `core.invoke(cmd, args)` calls one of the program's own commands; `autostart`, `notification`
// and `updater` call the framework's facility commands of those names. Every call returns a
// promise resolved with the JSON reply or rejected with the error text (a plain string).
//
// What the page sends is one JSON text: {"cmd": name, "args": object} for the program's own
// commands, {"facility": name, "cmd": name, "args": object} for a facility command.

#include <string>
#include <vector>

namespace morvik::shell {

// The four interfaces in the order they run: core, autostart, notification, self-update.
std::vector<std::string> page_interface_scripts();

// The interfaces joined into the one script that runs at document start, with `post(bodyText)`
// (the framework's transport) in scope; it publishes window.__DESKTOP__, frozen.
std::string joined_page_script(const std::vector<std::string>& interfaces);

}  // namespace morvik::shell
