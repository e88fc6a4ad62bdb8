#include "platform/sockets.h"
#include "platform/windows/utf16.h"
#include "platform/windows/winsock.h"

namespace morvik::platform {

bool start_sockets() { return windows::ensure_winsock(); }

std::string socket_error_text(int code) {
  return windows::error_text(static_cast<unsigned long>(code));
}

}  // namespace morvik::platform
