#pragma once
// A plain TCP client on the loopback interface, for tests that play a browser, or a broken peer,
// byte by byte, over the platform's sockets (platform/sockets.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sockets.h"

namespace morvik::test {

class RawPeer {
 public:
  // Connects to 127.0.0.1 on the port; connected() tells whether that worked.
  explicit RawPeer(uint16_t port);
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return socket_.valid(); }
  // Sends every byte; false when that fails (the other side has gone).
  bool send(std::string_view bytes);
  // Ends the sending side: the other side reads end of file.
  void end_sending();
  // Everything until the other side closes (or the connection fails).
  std::string read_all();

 private:
  platform::Socket socket_;
};

}  // namespace morvik::test
