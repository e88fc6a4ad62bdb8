/*
 * Starts Winsock on the first call only; call_once makes concurrent callers wait and then share
 * its result.
 */
#include <winsock2.h>

#include <mutex>

#include "platform/windows/winsock.h"

namespace morvik::platform::windows {

bool ensure_winsock() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data{};
    started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

}  // namespace morvik::platform::windows
