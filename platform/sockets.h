#pragma once
// The system's TCP sockets on the loopback interface, for the program's own login callback
// listener and the tests' raw peers: the few calls they make, one per system
// (platform/linux/sockets_linux.cpp, platform/windows/sockets_windows.cpp), so that what is done
// with them (deadlines, retries, the order of the calls) is written once above this seam.
//
// Error codes are the system's own (errno on POSIX, a Winsock code on Windows); socket_error_text
// turns one into the program's sentence. Every call may be made from any thread; a Socket is used
// by one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace morvik::platform {

// Starts the sockets the first time it is called (Winsock on Windows; nothing to start on POSIX);
// true when they can be used. Every call below that makes a socket starts them itself.
bool start_sockets();

// A short sentence for a socket error code.
std::string socket_error_text(int code);

// The code of a wait that passed its deadline (ETIMEDOUT, WSAETIMEDOUT), for its sentence.
int timed_out_code();

// One socket of the system's (a descriptor or a Winsock handle); closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::uintptr_t handle) : handle_(handle) {}
  Socket(Socket&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      handle_ = std::exchange(o.handle_, kNone);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return handle_ != kNone; }
  std::uintptr_t handle() const { return handle_; }
  void close();

 private:
  // -1 as a descriptor, INVALID_SOCKET as a Winsock handle.
  static constexpr std::uintptr_t kNone = ~std::uintptr_t{0};
  std::uintptr_t handle_ = kNone;
};

// A call that failed: the system's code, and whether it only means "not now" (interrupted, nothing
// to take yet, or a connection that went away before it was taken), so that the caller waits and
// tries again.
struct SocketError {
  int code = 0;
  bool again = false;
};

// A TCP socket listening on 127.0.0.1 at the port (0: the system picks a free one), non-blocking
// and not inherited by the programs started later. On Windows the port is held exclusively
// (SO_EXCLUSIVEADDRUSE: no other socket can bind it, not even with SO_REUSEADDR).
std::expected<Socket, int> listen_on_loopback(uint16_t port, int backlog);

// The local port a bound socket holds.
std::expected<uint16_t, int> local_port(const Socket& socket);

// A blocking TCP connection to 127.0.0.1 on the port, not inherited.
std::expected<Socket, int> connect_to_loopback(uint16_t port);

// Takes one waiting connection of a listener; it is non-blocking and not inherited, like the
// listener.
std::expected<Socket, SocketError> accept_connection(const Socket& listener);

enum class SocketEvent { Readable, Writable };

// Waits at most `timeout` (whole milliseconds, up to a minute) until the socket is ready for the
// event; an error or a hang-up counts as ready, and the next call reports it. False when the time
// passed or a signal ended the wait first.
std::expected<bool, int> wait_for_socket(const Socket& socket, SocketEvent event,
                                         std::chrono::milliseconds timeout);

// One receive: the number of bytes read, 0 when the peer has ended its sending side.
std::expected<size_t, SocketError> receive_some(const Socket& socket, std::span<char> buffer);

// One send of a first part of the bytes (a peer that has gone is an error, never a signal): the
// number of bytes sent.
std::expected<size_t, SocketError> send_some(const Socket& socket, std::string_view bytes);

// Ends the sending side: the peer reads end of file once it has read what was sent.
void end_sending(const Socket& socket);

}  // namespace morvik::platform
