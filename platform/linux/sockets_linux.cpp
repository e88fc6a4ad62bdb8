// POSIX sockets: descriptors made close-on-exec (the browser started next inherits none), send
// without SIGPIPE, poll() for waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/sockets.h"

namespace morvik::platform {
namespace {

int fd_of(const Socket& s) { return static_cast<int>(s.handle()); }

Socket adopt(int fd) { return Socket(static_cast<std::uintptr_t>(fd)); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool again(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

bool start_sockets() { return true; }

std::string socket_error_text(int code) { return std::generic_category().message(code); }

int timed_out_code() { return ETIMEDOUT; }

void Socket::close() {
  if (valid()) ::close(fd_of(*this));
  handle_ = kNone;
}

std::expected<Socket, int> listen_on_loopback(uint16_t port, int backlog) {
  Socket s = adopt(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(errno);
  const sockaddr_in addr = loopback(port);
  if (::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(errno);
  if (::listen(fd_of(s), backlog) != 0) return std::unexpected(errno);
  return s;
}

std::expected<uint16_t, int> local_port(const Socket& socket) {
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return std::unexpected(errno);
  return ntohs(bound.sin_port);
}

std::expected<Socket, int> connect_to_loopback(uint16_t port) {
  Socket s = adopt(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(errno);
  const sockaddr_in addr = loopback(port);
  if (::connect(fd_of(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(errno);
  return s;
}

std::expected<Socket, SocketError> accept_connection(const Socket& listener) {
  const int c = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c >= 0) return adopt(c);
  const int err = errno;
  return std::unexpected(SocketError{err, again(err) || err == ECONNABORTED});
}

std::expected<bool, int> wait_for_socket(const Socket& socket, SocketEvent event,
                                         std::chrono::milliseconds timeout) {
  pollfd p{fd_of(socket), static_cast<short>(event == SocketEvent::Readable ? POLLIN : POLLOUT), 0};
  const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (rc > 0) return true;
  if (rc < 0 && errno != EINTR) return std::unexpected(errno);
  return false;
}

std::expected<size_t, SocketError> receive_some(const Socket& socket, std::span<char> buffer) {
  const ssize_t n = ::recv(fd_of(socket), buffer.data(), buffer.size(), 0);
  if (n >= 0) return static_cast<size_t>(n);
  return std::unexpected(SocketError{errno, again(errno)});
}

std::expected<size_t, SocketError> send_some(const Socket& socket, std::string_view bytes) {
  const ssize_t n = ::send(fd_of(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<size_t>(n);
  return std::unexpected(SocketError{errno, again(errno)});
}

void end_sending(const Socket& socket) { ::shutdown(fd_of(socket), SHUT_WR); }

}  // namespace morvik::platform
