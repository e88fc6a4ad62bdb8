#include "testing/loopback_server.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

namespace morvik::test {

void LoopbackServer::start(std::string_view what) {
  // A reply goes out in more than one write: with Nagle's algorithm the last one would wait for
  // the client's delayed acknowledgement, about 40 ms a reply.
  server_.set_tcp_nodelay(true);
  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error(fmt::format("{}: cannot bind 127.0.0.1", what));
  port_ = static_cast<uint16_t>(port);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the accept loop has started would not end it: wait until it runs.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace morvik::test
