#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/fake_exchange.h"
#include "testing/fake_maker_site.h"
#include "testing/fake_signal_server.h"
#include "testing/loopback_server.h"

namespace morvik::test {
namespace {

// The port of a socket's own end (getsockname) or of its peer's (getpeername); 0 for another
// kind of descriptor.
uint16_t port_of(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (name(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) return 0;
  return ntohs(a.sin_port);
}

// The server's end of the connection from `client_port` to `server_port`, among this process's
// descriptors; nothing when there is none.
std::optional<int> server_end(uint16_t server_port, uint16_t client_port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return std::nullopt;
  std::optional<int> found;
  while (dirent* e = readdir(fds)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(fds)) continue;
    if (port_of(fd, getsockname) == server_port && port_of(fd, getpeername) == client_port)
      found = fd;
  }
  closedir(fds);
  return found;
}

// Every fake answers over a connection that sends at once: a reply goes out in more than one
// write, and with Nagle's algorithm the last of them would wait for the client's delayed
// acknowledgement (about 40 ms a reply).
TEST(LoopbackServer, EveryFakeAnswersOverConnectionsWithoutNagleDelay) {
  FakeExchange exchange;
  FakeSignalServer signal_server;
  FakeMakerSite maker_site;
  const std::pair<const char*, uint16_t> fakes[] = {
      {"fake exchange", static_cast<uint16_t>(exchange.port())},
      {"fake signal server", signal_server.port()},
      {"fake maker site", maker_site.port()},
  };
  for (const auto& [name, port] : fakes) {
    SCOPED_TRACE(name);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // One request answered: the server has accepted the connection and keeps it open.
    const std::string request = "GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    char reply[64];
    ASSERT_GT(recv(client, reply, sizeof reply, 0), 0);
    const std::optional<int> end = server_end(port, port_of(client, getsockname));
    ASSERT_TRUE(end.has_value());
    int nodelay = 0;
    socklen_t n = sizeof nodelay;
    ASSERT_EQ(getsockopt(*end, IPPROTO_TCP, TCP_NODELAY, &nodelay, &n), 0);
    EXPECT_NE(nodelay, 0);
    close(client);
  }
}

}  // namespace
}  // namespace morvik::test
