#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/sockets.h"
#include "testing/raw_peer.h"

namespace morvik::testing {

namespace {
SOCKET socket_of(std::uintptr_t s) { return static_cast<SOCKET>(s); }
}  // namespace

RawPeer::RawPeer(uint16_t port) {
  socket_ = static_cast<std::uintptr_t>(INVALID_SOCKET);
  if (!platform::start_sockets()) return;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  socket_ = static_cast<std::uintptr_t>(s);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawPeer::~RawPeer() {
  if (socket_of(socket_) != INVALID_SOCKET) ::closesocket(socket_of(socket_));
}

bool RawPeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
    const int n = ::send(socket_of(socket_), bytes.data(), chunk, 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawPeer::end_sending() { ::shutdown(socket_of(socket_), SD_SEND); }

std::string RawPeer::read_all() {
  std::string out;
  char buf[4096];
  for (;;) {
    const int n = ::recv(socket_of(socket_), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, n);
  }
}

}  // namespace morvik::testing
