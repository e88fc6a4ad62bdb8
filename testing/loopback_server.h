#pragma once
// The life of a fake's HTTP server on the loopback interface: bound to 127.0.0.1 on a port the
// system picks, its accept loop on a thread of its own, stopped and joined when told or dropped.
// Its connections send at once (TCP_NODELAY): no reply waits on the client's acknowledgement.

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace morvik::test {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The server, to install routes and options on before start().
  httplib::Server& http() { return server_; }

  // Binds and starts the accept loop; returns once it runs, so that stop() will end it. Throws
  // std::runtime_error naming `what` when 127.0.0.1 cannot be bound.
  void start(std::string_view what);
  // Ends the accept loop and joins its thread; later calls do nothing. A fake calls it first
  // thing in its destructor, before the state its handlers use goes away.
  void stop();

  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}"

 private:
  httplib::Server server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace morvik::test
