#include "platform/async_runtime.h"

#include <exception>
#include <string>

namespace morvik::platform {

std::string exception_text(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "알 수 없는 예외";
}

}  // namespace morvik::platform
