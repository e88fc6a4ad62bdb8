#include "app/shell/desktop/page_bridge.h"

#include <fmt/format.h>

#include "base/log.h"

namespace morvik::shell {

namespace {

std::shared_ptr<spdlog::logger> log() { return logger("morvik_shell::bridge"); }

// A name the page sent, fit for a log line: at most 64 bytes, control characters replaced.
std::string loggable(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, 64))
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (name.size() > 64) out += "…";
  return out;
}

CommandResult run_guarded(const std::function<CommandResult()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    log()->error("명령 처리 중 예외: {}", e.what());
  } catch (...) {
    log()->error("명령 처리 중 알 수 없는 예외");
  }
  return std::unexpected(std::string("명령 처리 중 예기치 않은 오류"));
}

}  // namespace

bool answered_at_once(std::string_view command) {
  return command == "get_app_state" || command == "report_client_error";
}

void answer(platform::PageReply& reply, const CommandResult& result) {
  if (!result) {
    reply.reject(result.error());
    return;
  }
  reply.resolve(result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

PageBridge::PageBridge(const AccessTable& table, CommandRoutes routes, CommandQueue& command_thread,
                       FacilityCommands& facilities)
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
  auto message = nlohmann::json::parse(call.body, nullptr, false);
  const char* malformed = nullptr;
  if (message.is_discarded() || !message.is_object()) {
    malformed = "JSON 객체가 아님";
  } else if (!message.contains("cmd") || !message["cmd"].is_string()) {
    malformed = "cmd가 문자열이 아님";
  } else if (message.contains("facility") && !message["facility"].is_string()) {
    malformed = "facility가 문자열이 아님";
  } else if (message.contains("args") && !message["args"].is_object() &&
             !message["args"].is_null()) {
    malformed = "args가 객체가 아님";
  }
  if (malformed) {
    log()->warn("페이지 호출 형식 오류: {}", malformed);
    reply->reject(fmt::format("호출 형식 오류: {}", malformed));
    return;
  }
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
  auto task = [invoke = routes_.invoke, command, args, reply] {
    answer(*reply, run_guarded([&] { return invoke(command, args); }));
  };
  if (answered_at_once(command)) {
    task();
  } else if (routes_.thread_of && routes_.thread_of(command) == "async" && routes_.invoke_async) {
    routes_.invoke_async(command, std::move(args),
                         [reply](CommandResult result) { answer(*reply, result); });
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
    auto result = run_guarded([&]() -> CommandResult {
      if (auto provided = facilities_.call(facility, command, args)) return std::move(*provided);
      return std::unexpected(fmt::format("이 프로그램이 제공하지 않는 명령: {}", name));
    });
    answer(*reply, result);
  };
  if (!routes_.spawn || !routes_.spawn(task)) reply->reject("비동기 작업을 시작할 수 없음");
}

}  // namespace morvik::shell
