/*
 * Turns an exception that ends a page call into its reply text: run_guarded catches what the body
 * throws, and error_reply words it by site.
 */
#include "app/shell/commands/error_reply.h"

#include <fmt/format.h>

#include "base/panic_guard.h"

namespace morvik::shell {

std::string error_reply(FailureSite site, std::string_view name, const std::exception_ptr& error,
                        const PanicReporter& report_panic) {
  if (site == FailureSite::PageHost) {
    handle_panic(error, "morvik_shell::bridge", fmt::format("명령 {} 처리 중 예외", name), {});
    return "명령 처리 중 예기치 않은 오류";
  }
  // Stays empty when the caller gave no reporter; otherwise the wrapper prefixes the command, as
  // in "command get_positions: timeout". Its captures are references, valid only during this call.
  PanicReporter report;
  if (report_panic) {
    report = [&](const std::string& what) {
      report_panic(fmt::format("command {}: {}", name, what));
    };
  }
  const std::string what = handle_panic(error, "morvik_shell::commands",
                                        fmt::format("명령 {} 실행 중 예외", name), report);
  return fmt::format("명령 실행 중 예기치 못한 내부 오류: {}", what);
}

InvokeReply run_guarded(FailureSite site, std::string_view name,
                        const std::function<InvokeReply()>& body,
                        const PanicReporter& report_panic) {
  try {
    return body();
  } catch (...) {
    // The exception is captured inside the handler, where current_exception still refers to it.
    return std::unexpected(error_reply(site, name, std::current_exception(), report_panic));
  }
}

}  // namespace morvik::shell
