#pragma once
// The one entry through which the page reaches the shell: a command name and its JSON arguments
// in, the command's JSON reply or its error's display text out. The page host calls it for every
// call of the program's own commands; it holds no state and no logic of the commands, only the
// table of the commands' names, their argument rules and the lane each runs on.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/commands/error_reply.h"
#include "app/shell/commands/lane.h"
#include "app/shell/shell_state.h"
#include "base/json.h"

namespace morvik::shell {

// Every command of the table, in its order.
std::vector<std::string_view> command_names();

// Runs the command on the calling thread and answers its reply, or the error text the page
// receives: "Command {} not found" for a name outside the table, "invalid args `{key}` for command
// `{name}`: {detail}" for a missing or ill-typed argument (the body then does not run; the detail
// names the key and the expected kind, never the value sent), or the ShellError's display text. An
// exception from a body is answered by error_reply (FailureSite::CommandBody).
// `args` is the call's argument object; keys a command does not take are ignored.
InvokeReply invoke_handler(ShellState& state, std::string_view command, const Json& args);

// The lane the command's row names; nothing for a name that is not a command of the table.
std::optional<Lane> lane_of(std::string_view command);

// The lane that answers a call of the page: the row's, and Lane::Queued for a name
// outside the table (invoke_handler's refusal then comes in order with the others).
Lane route_of(std::string_view command);

// Whether the command's row has it answered while the application ends (the page's state poll
// and its error reports); every other name is then refused.
bool answered_while_exiting(std::string_view command);

// For the Lane::Async commands: starts the command as a task on the blocking pool of the
// state's async runtime and returns at once; `reply` receives the answer there when the task ends
// (or at once, on the calling thread, when the runtime takes no task). Any other name is answered
// as invoke_handler would, on the calling thread.
void invoke_async(ShellState& state, std::string_view command, Json args,
                  std::function<void(InvokeReply)> reply);

}  // namespace morvik::shell
