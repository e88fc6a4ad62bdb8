#include "testing/raw_peer.h"

#include <array>

namespace morvik::test {

RawPeer::RawPeer(uint16_t port) {
  if (auto s = platform::connect_to_loopback(port)) socket_ = std::move(*s);
}

bool RawPeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = platform::send_some(socket_, bytes);
    if (!n || *n == 0) return false;
    bytes.remove_prefix(*n);
  }
  return true;
}

void RawPeer::end_sending() { platform::end_sending(socket_); }

std::string RawPeer::read_all() {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = platform::receive_some(socket_, buf);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace morvik::test
