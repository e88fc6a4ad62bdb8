#include <winsock2.h>
#include <ws2tcpip.h>

#include "testing/connection_faults.h"

namespace morvik::test {
namespace {

int socket_port(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Calls `visit(socket, peer port)` for each connected socket of this process whose own port is
// `local_port`, until it answers true. A Winsock socket is a kernel handle, and handle values are
// multiples of 4; each is asked for its addresses (a handle that is no socket answers WSAENOTSOCK
// at once).
template <class Visit>
void each_connection_on(int local_port, Visit visit) {
  for (UINT_PTR value = 4; value < (1u << 20); value += 4) {
    const SOCKET s = static_cast<SOCKET>(value);
    sockaddr_storage local{}, peer{};
    int local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (socket_port(local) != local_port) continue;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (visit(s, socket_port(peer))) return;
  }
}

}  // namespace

// Winsock has no SIGPIPE: a send to a closed connection fails with an error code.
void ignore_broken_pipes() {}

void close_without_reply(int local_port, int remote_port) {
  each_connection_on(local_port, [&](SOCKET s, int peer_port) {
    if (peer_port != remote_port) return false;
    ::shutdown(s, SD_BOTH);
    return true;
  });
}

std::vector<int> accepted_peer_ports(int local_port) {
  std::vector<int> ports;
  each_connection_on(local_port, [&](SOCKET, int peer_port) {
    ports.push_back(peer_port);
    return false;
  });
  return ports;
}

}  // namespace morvik::test
