#include "app/shell/lib/page_bridge.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/log.h"

namespace morvik::shell {

namespace {

std::shared_ptr<spdlog::logger> log() { return logger("morvik_shell::bridge"); }

// The page's state query, whose first answer is when the page has something to show.
constexpr std::string_view kFirstStateCommand = "get_app_state";

// A name the page sent, fit for a log line and an error text: at most 64 bytes, cut before a
// character rather than inside one, control characters replaced.
std::string loggable(std::string_view name) {
  size_t end = std::min<size_t>(name.size(), 64);
  while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
    --end;
  std::string out;
  for (char c : name.substr(0, end))
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (end < name.size()) out += "…";
  return out;
}

// A page body read as a call: a JSON object with a string "cmd", an optional string "facility"
// and an optional object (or null) "args"; otherwise the reason the page is told. It is read with
// the limits of every outside text (kMaxJsonDepth), so that no body a script can post, however
// long or deeply nested, costs more than a bounded parse and a refusal.
std::expected<nlohmann::json, const char*> read_call(std::string_view body) {
  if (body.size() > kMaxPageBodyBytes) return std::unexpected("본문이 1 MiB보다 큼");
  if (json_depth(body, kMaxJsonDepth) > kMaxJsonDepth)
    return std::unexpected("중첩이 128단계보다 깊음");
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::unexpected("JSON 객체가 아님");
  nlohmann::json& message = *parsed;
  if (!message.contains("cmd") || !message["cmd"].is_string())
    return std::unexpected("cmd가 문자열이 아님");
  if (message.contains("facility") && !message["facility"].is_string())
    return std::unexpected("facility가 문자열이 아님");
  if (message.contains("args") && !message["args"].is_object() && !message["args"].is_null())
    return std::unexpected("args가 객체가 아님");
  return std::move(message);
}

}  // namespace

void answer(platform::PageReply& reply, const CommandResult& result) {
  if (!result) {
    reply.reject(result.error());
    return;
  }
  reply.resolve(result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

PageBridge::PageBridge(const AccessTable& table, CommandRoutes routes,
                       CommandThread& command_thread, FacilityCommands& facilities)
    : table_(table),
      routes_(std::move(routes)),
      command_thread_(command_thread),
      facilities_(facilities) {}

void PageBridge::handle(platform::PageCall call, std::unique_ptr<platform::PageReply> unique) {
  std::shared_ptr<platform::PageReply> reply(std::move(unique));
  if (!call.local_ui) {
    log()->warn("페이지 호출 거부: 앱 화면(창 {}의 최상위 프레임) 밖에서 온 호출",
                loggable(call.window_label));
    reply->reject("호출 거부: 앱 화면 밖에서 온 호출");
    return;
  }
  auto read = read_call(call.body);
  if (!read) {
    log()->warn("페이지 호출 형식 오류: {}", read.error());
    reply->reject(fmt::format("호출 형식 오류: {}", read.error()));
    return;
  }
  nlohmann::json& message = *read;
  std::string command = message["cmd"].get<std::string>();
  nlohmann::json args = message.contains("args") && message["args"].is_object()
                            ? std::move(message["args"])
                            : nlohmann::json::object();
  if (message.contains("facility")) {
    facility_command(call, message["facility"].get<std::string>(), std::move(command),
                     std::move(args), std::move(reply));
  } else {
    own_command(std::move(command), std::move(args), std::move(reply));
  }
}

void PageBridge::own_command(std::string command, nlohmann::json args,
                             std::shared_ptr<platform::PageReply> reply) {
  log()->debug("페이지 명령: {}", loggable(command));
  // The arguments are moved, never copied, into whatever runs the command.
  const Lane lane = routes_.route_of ? routes_.route_of(command) : Lane::Queued;
  if (lane == Lane::Async && routes_.invoke_async) {
    routes_.invoke_async(command, std::move(args),
                         [reply](CommandResult result) { answer(*reply, result); });
    return;
  }
  auto task = [invoke = routes_.invoke, command = std::move(command), args = std::move(args), reply,
               first_state = first_state_answered_] {
    const CommandResult result = run_guarded(FailureSite::PageHost, loggable(command),
                                             [&] { return invoke(command, args); });
    answer(*reply, result);
    if (command == kFirstStateCommand && result && !first_state->exchange(true))
      log()->info("{}", kFirstStateAnsweredLine);
  };
  if (lane == Lane::AtOnce) {
    task();
  } else {
    command_thread_.push(std::move(task));
  }
}

void PageBridge::facility_command(const platform::PageCall& call, std::string facility,
                                  std::string command, nlohmann::json args,
                                  std::shared_ptr<platform::PageReply> reply) {
  const std::string name = loggable(facility) + "." + loggable(command);
  if (!admits(table_, {.window_label = call.window_label,
                       .local_ui = call.local_ui,
                       .facility = facility,
                       .command = command})) {
    log()->warn("허용되지 않은 기능 명령: {}", name);
    reply->reject(fmt::format("허용되지 않은 명령: {}", name));
    return;
  }
  auto task = [this, facility = std::move(facility), command = std::move(command),
               args = std::move(args), reply, name] {
    auto result = run_guarded(FailureSite::PageHost, name, [&]() -> CommandResult {
      if (auto provided = facilities_.call(facility, command, args)) return std::move(*provided);
      return std::unexpected(fmt::format("이 프로그램이 제공하지 않는 명령: {}", name));
    });
    answer(*reply, result);
  };
  if (!routes_.spawn || !routes_.spawn(std::move(task)))
    reply->reject("비동기 작업을 시작할 수 없음");
}

}  // namespace morvik::shell
