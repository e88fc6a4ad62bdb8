#pragma once
// A plain TCP client on the loopback interface, for tests that play a browser, or a broken peer,
// byte by byte. Its socket code is platform code: raw_peer_posix.cpp, raw_peer_windows.cpp.

#include <cstdint>
#include <string>
#include <string_view>

namespace morvik::testing {

class RawPeer {
 public:
  // Connects to 127.0.0.1 on the port; connected() tells whether that worked.
  explicit RawPeer(uint16_t port);
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer();

  bool connected() const { return connected_; }
  // Sends every byte; false when that fails (the other side has gone).
  bool send(std::string_view bytes);
  // Ends the sending side: the other side reads end of file.
  void end_sending();
  // Everything until the other side closes (or the connection fails).
  std::string read_all();

 private:
  std::uintptr_t socket_;
  bool connected_ = false;
};

}  // namespace morvik::testing
