#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/raw_peer.h"

namespace morvik::testing {

namespace {
int fd_of(std::uintptr_t s) { return static_cast<int>(s); }
}  // namespace

RawPeer::RawPeer(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socket_ = static_cast<std::uintptr_t>(fd);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawPeer::~RawPeer() {
  if (fd_of(socket_) >= 0) ::close(fd_of(socket_));
}

bool RawPeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_of(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawPeer::end_sending() { ::shutdown(fd_of(socket_), SHUT_WR); }

std::string RawPeer::read_all() {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_of(socket_), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace morvik::testing
