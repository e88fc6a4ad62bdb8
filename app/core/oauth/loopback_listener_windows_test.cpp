// The listener's rules on Windows: the port is held exclusively, and bind errors are the
// program's sentences (Windows' own texts depend on the installation's language).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "app/core/oauth/loopback_listener.h"
#include "platform/sockets.h"

namespace morvik::core::oauth {
namespace {

// Binds a plain socket to 127.0.0.1 on the port, with SO_REUSEADDR when asked; the Winsock error
// code, 0 on success.
int bind_other(uint16_t port, bool reuse) {
  EXPECT_TRUE(platform::start_sockets());
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return ::WSAGetLastError();
  if (reuse) {
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const int code = rc == 0 ? 0 : ::WSAGetLastError();
  ::closesocket(s);
  return code;
}

TEST(LoopbackListenerWindows, NoOtherSocketCanTakeTheHeldPort) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener) << listener.error().text();
  EXPECT_NE(bind_other(listener->port(), false), 0);
  EXPECT_NE(bind_other(listener->port(), true), 0) << "SO_REUSEADDR took an exclusive port";

  auto second = LoopbackListener::bind(listener->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, OAuthError::Kind::Bind);
  EXPECT_TRUE(second.error().text() ==
                  "loopback 리스너 바인드 실패: 주소가 이미 사용 중 (Windows 오류 10048)" ||
              second.error().text() ==
                  "loopback 리스너 바인드 실패: 소켓 접근 거부 (다른 프로그램이 주소를 독점 사용 "
                  "중) (Windows 오류 10013)")
      << second.error().text();
}

TEST(LoopbackListenerWindows, ThePortIsFreeAgainOnceTheListenerIsDropped) {
  uint16_t port = 0;
  {
    auto listener = LoopbackListener::bind();
    ASSERT_TRUE(listener) << listener.error().text();
    port = listener->port();
  }
  auto again = LoopbackListener::bind(port);
  EXPECT_TRUE(again) << again.error().text();
}

}  // namespace
}  // namespace morvik::core::oauth
