#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "testing/connection_faults.h"

namespace morvik::test {
namespace {

int socket_port(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Calls `visit(descriptor, peer port)` for each connected socket of this process whose own port
// is `local_port`, until it answers true.
template <class Visit>
void each_connection_on(int local_port, Visit visit) {
  const long max_fd = sysconf(_SC_OPEN_MAX);
  for (int fd = 0; fd < (max_fd > 0 && max_fd < 65536 ? max_fd : 65536); ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (socket_port(local) != local_port) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (visit(fd, socket_port(peer))) return;
  }
}

}  // namespace

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void close_without_reply(int local_port, int remote_port) {
  each_connection_on(local_port, [&](int fd, int peer_port) {
    if (peer_port != remote_port) return false;
    ::shutdown(fd, SHUT_RDWR);
    return true;
  });
}

std::vector<int> accepted_peer_ports(int local_port) {
  std::vector<int> ports;
  each_connection_on(local_port, [&](int, int peer_port) {
    ports.push_back(peer_port);
    return false;
  });
  return ports;
}

}  // namespace morvik::test
