#pragma once
// The host's side of the page bridge: every call the page makes arrives here on the main loop,
// is checked, and is answered from wherever its work runs.
//
// - A call that did not come from the top frame of the app's own page is refused whole.
// - A body longer than kMaxPageBodyBytes or nested deeper than kMaxJsonDepth is refused before
//   it is parsed; every body the page can post is answered, if only with an error.
// - The program's own commands go to the dispatcher, never through the access table, on the
//   lane their row of the command table names (Lane): answered at once (only the ones
//   that never wait: `get_app_state`, `report_client_error`), on the async runtime, or on the one
//   command thread, in arrival order.
// - A facility command must be admitted by the access table; an admitted one that this host does
//   not provide answers a "not provided" error.
// - An exception on the way to the dispatcher or from a facility command is answered by
//   error_reply (FailureSite::PageHost); the dispatcher answers one from a command body.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/commands/error_reply.h"
#include "app/shell/commands/lane.h"
#include "app/shell/lib/access_table.h"
#include "app/shell/lib/command_thread.h"
#include "platform/desktop.h"

namespace morvik::shell {

// The longest page body read as a call. The longest real one (an API-key registration, or a
// feedback text) is a few kB.
inline constexpr size_t kMaxPageBodyBytes = size_t{1} << 20;

using CommandResult = InvokeReply;

// How the bridge reaches the program's own commands.
struct CommandRoutes {
  // The dispatcher: command name and JSON arguments in, the JSON reply or the error text out.
  std::function<CommandResult(std::string_view command, const nlohmann::json& args)> invoke;
  // The lane that answers a command (route_of, from the command table).
  std::function<Lane(std::string_view command)> route_of;
  // Starts a Lane::Async command on the async runtime; `done` receives its answer there.
  std::function<void(std::string_view command, nlohmann::json args,
                     std::function<void(CommandResult)> done)>
      invoke_async;
  // Queues a task on the async runtime (the facility commands); false when it takes none.
  std::function<bool(std::function<void()>)> spawn;
};

// The facility commands that this host carries out itself.
class FacilityCommands {
 public:
  virtual ~FacilityCommands() = default;
  // The reply of (facility, command), or nothing when this host does not provide that command.
  // Runs on the async runtime.
  virtual std::optional<CommandResult> call(std::string_view facility, std::string_view command,
                                            const nlohmann::json& args) = 0;
};

class PageBridge {
 public:
  PageBridge(const AccessTable& table, CommandRoutes routes, CommandThread& command_thread,
             FacilityCommands& facilities);

  void handle(platform::PageCall call, std::unique_ptr<platform::PageReply> reply);

 private:
  void own_command(std::string command, nlohmann::json args,
                   std::shared_ptr<platform::PageReply> reply);
  void facility_command(const platform::PageCall& call, std::string facility, std::string command,
                        nlohmann::json args, std::shared_ptr<platform::PageReply> reply);

  const AccessTable& table_;
  CommandRoutes routes_;
  // Set once the page's first state query has been answered: the page then shows what the
  // program is in, not its first paint, and the log says so (the run script's screenshot waits
  // for that line).
  std::shared_ptr<std::atomic<bool>> first_state_answered_ = std::make_shared<std::atomic<bool>>();
  CommandThread& command_thread_;
  FacilityCommands& facilities_;
};

// The log line (target morvik_shell::bridge, info) written once, when the page's first state
// query has been answered.
inline constexpr std::string_view kFirstStateAnsweredLine = "페이지가 첫 상태를 받았습니다";

// Answers `reply` with `result`: the JSON text of the reply, or the error text.
void answer(platform::PageReply& reply, const CommandResult& result);

}  // namespace morvik::shell
