#include "app/shell/commands/error_reply.h"

#include <fmt/format.h>

#include "base/log.h"
#include "platform/async_runtime.h"

namespace morvik::shell {

std::string error_reply(FailureSite site, std::string_view name, const std::exception_ptr& error,
                        const BodyPanicReport& report_panic) {
  const std::string what = platform::exception_text(error);
  if (site == FailureSite::PageHost) {
    logger("morvik_shell::bridge")->error("명령 {} 처리 중 예외: {}", name, what);
    return "명령 처리 중 예기치 않은 오류";
  }
  logger("morvik_shell::commands")->error("명령 {} 실행 중 예외: {}", name, what);
  if (report_panic) {
    try {
      report_panic(fmt::format("command {}: {}", name, what));
    } catch (...) {
    }
  }
  return fmt::format("명령 실행 중 예기치 못한 내부 오류: {}", what);
}

InvokeReply run_guarded(FailureSite site, std::string_view name,
                        const std::function<InvokeReply()>& body,
                        const BodyPanicReport& report_panic) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(error_reply(site, name, std::current_exception(), report_panic));
  }
}

}  // namespace morvik::shell
