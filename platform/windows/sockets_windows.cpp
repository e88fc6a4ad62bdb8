// Winsock: started once for the process, sockets not inherited by the programs started later,
// WSAPoll for waiting; error texts are the program's own sentences (Windows' own depend on the
// installation's language).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/sockets.h"
#include "platform/windows/utf16.h"
#include "platform/windows/winsock.h"

namespace morvik::platform {
namespace {

SOCKET socket_of(const Socket& s) { return static_cast<SOCKET>(s.handle()); }

Socket adopt(SOCKET s) { return Socket(static_cast<std::uintptr_t>(s)); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool again(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }

// A TCP socket that the programs started later do not inherit.
std::expected<Socket, int> new_socket() {
  if (!start_sockets()) return std::unexpected(WSANOTINITIALISED);
  Socket s = adopt(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.valid()) return std::unexpected(::WSAGetLastError());
  return s;
}

// Non-blocking and not inheritable: the two properties every socket of a listener has.
bool prepare(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return false;
  return ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) != 0;
}

// At most this much per call: Winsock counts bytes in an int.
int chunk(size_t size) { return static_cast<int>(std::min<size_t>(size, 1 << 20)); }

}  // namespace

bool start_sockets() { return windows::ensure_winsock(); }

std::string socket_error_text(int code) {
  return windows::error_text(static_cast<unsigned long>(code));
}

int timed_out_code() { return WSAETIMEDOUT; }

void Socket::close() {
  if (valid()) ::closesocket(socket_of(*this));
  handle_ = kNone;
}

std::expected<Socket, int> listen_on_loopback(uint16_t port, int backlog) {
  auto made = new_socket();
  if (!made) return std::unexpected(made.error());
  Socket s = std::move(*made);
  if (!prepare(socket_of(s))) return std::unexpected(::WSAGetLastError());
  const BOOL exclusive = TRUE;
  if (::setsockopt(socket_of(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0)
    return std::unexpected(::WSAGetLastError());
  const sockaddr_in addr = loopback(port);
  if (::bind(socket_of(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(::WSAGetLastError());
  if (::listen(socket_of(s), backlog) != 0) return std::unexpected(::WSAGetLastError());
  return s;
}

std::expected<uint16_t, int> local_port(const Socket& socket) {
  sockaddr_in bound{};
  int len = sizeof bound;
  if (::getsockname(socket_of(socket), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return std::unexpected(::WSAGetLastError());
  return ntohs(bound.sin_port);
}

std::expected<Socket, int> connect_to_loopback(uint16_t port) {
  auto made = new_socket();
  if (!made) return std::unexpected(made.error());
  Socket s = std::move(*made);
  const sockaddr_in addr = loopback(port);
  if (::connect(socket_of(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(::WSAGetLastError());
  return s;
}

std::expected<Socket, SocketError> accept_connection(const Socket& listener) {
  Socket c = adopt(::accept(socket_of(listener), nullptr, nullptr));
  if (!c.valid()) {
    const int code = ::WSAGetLastError();
    return std::unexpected(SocketError{code, again(code) || code == WSAECONNRESET});
  }
  // An accepted socket takes the listener's properties; they are set again to be sure.
  if (!prepare(socket_of(c))) return std::unexpected(SocketError{::WSAGetLastError(), false});
  return c;
}

std::expected<bool, int> wait_for_socket(const Socket& socket, SocketEvent event,
                                         std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = socket_of(socket);
  p.events = event == SocketEvent::Readable ? POLLRDNORM : POLLWRNORM;
  const int rc = ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  if (rc > 0) return true;
  if (rc < 0) return std::unexpected(::WSAGetLastError());
  return false;
}

std::expected<size_t, SocketError> receive_some(const Socket& socket, std::span<char> buffer) {
  const int n = ::recv(socket_of(socket), buffer.data(), chunk(buffer.size()), 0);
  if (n >= 0) return static_cast<size_t>(n);
  const int code = ::WSAGetLastError();
  return std::unexpected(SocketError{code, again(code)});
}

std::expected<size_t, SocketError> send_some(const Socket& socket, std::string_view bytes) {
  const int n = ::send(socket_of(socket), bytes.data(), chunk(bytes.size()), 0);
  if (n >= 0) return static_cast<size_t>(n);
  const int code = ::WSAGetLastError();
  return std::unexpected(SocketError{code, again(code)});
}

void end_sending(const Socket& socket) { ::shutdown(socket_of(socket), SD_SEND); }

}  // namespace morvik::platform
