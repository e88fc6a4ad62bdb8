#include "base/panic_guard.h"

#include "base/log.h"

namespace morvik {

std::string exception_text(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "알 수 없는 예외";
}

std::string handle_panic(const std::exception_ptr& error, std::string_view log_name,
                         std::string_view context, const PanicReporter& report) {
  std::string what = exception_text(error);
  logger(log_name)->error("{}: {}", context, what);
  if (report) {
    try {
      report(what);
    } catch (...) {
    }
  }
  return what;
}

std::optional<std::string> guard_panic(const std::function<void()>& step, std::string_view log_name,
                                       std::string_view context, const PanicReporter& report) {
  try {
    step();
    return std::nullopt;
  } catch (...) {
    return handle_panic(std::current_exception(), log_name, context, report);
  }
}

}  // namespace morvik
