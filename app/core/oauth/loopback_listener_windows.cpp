// Winsock for the loopback callback listener. The listening socket is exclusive
// (SO_EXCLUSIVEADDRUSE: no other program can bind the port while it is held, not even with
// SO_REUSEADDR) and is not inherited by the browser started next; waiting is WSAPoll against the
// deadline. Error texts are the program's own sentences (platform/sockets.h).
#include <fmt/format.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "app/core/oauth/loopback_listener.h"
#include "platform/sockets.h"

namespace morvik::core::oauth {
namespace {

std::string os_error(int code) { return platform::socket_error_text(code); }

// Milliseconds left until the deadline, for WSAPoll: 0 when it has passed.
int remaining_ms(SteadyTime deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > 60'000) return 60'000;
  return static_cast<int>(left.count());
}

// Waits until the socket is ready for the events or the deadline passes. 1: ready (an error or
// a hang-up counts, the next call reports it), 0: deadline, -1: error (WSAGetLastError set).
int wait_ready(SOCKET s, SHORT events, SteadyTime deadline) {
  for (;;) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    const int rc = ::WSAPoll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return 1;
    if (rc < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
  }
}

bool would_block(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }

class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  Socket(Socket&& o) noexcept : s_(o.s_) { o.s_ = INVALID_SOCKET; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = o.s_;
      o.s_ = INVALID_SOCKET;
    }
    return *this;
  }
  ~Socket() { reset(); }
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }
  void reset() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_;
};

// Non-blocking and not inheritable: the two properties every socket here has.
bool prepare(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return false;
  return ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

struct LoopbackConnection::Impl {
  Socket socket;
};

struct LoopbackListener::Impl {
  Socket socket;
  uint16_t port = 0;
};

LoopbackConnection::LoopbackConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackConnection::LoopbackConnection(LoopbackConnection&&) noexcept = default;
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&&) noexcept = default;
LoopbackConnection::~LoopbackConnection() = default;

std::expected<size_t, std::string> LoopbackConnection::read_some(std::span<char> buffer,
                                                                 SteadyTime deadline) {
  const SOCKET s = impl_->socket.get();
  const int want = static_cast<int>(std::min<size_t>(buffer.size(), 1 << 20));
  for (;;) {
    const int ready = wait_ready(s, POLLRDNORM, deadline);
    if (ready == 0) return std::unexpected(os_error(WSAETIMEDOUT));
    if (ready < 0) return std::unexpected(os_error(::WSAGetLastError()));
    const int n = ::recv(s, buffer.data(), want, 0);
    if (n >= 0) return static_cast<size_t>(n);
    const int code = ::WSAGetLastError();
    if (would_block(code)) continue;
    return std::unexpected(os_error(code));
  }
}

bool LoopbackConnection::write_all(std::string_view data, SteadyTime deadline) {
  const SOCKET s = impl_->socket.get();
  while (!data.empty()) {
    if (wait_ready(s, POLLWRNORM, deadline) != 1) return false;
    const int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    const int n = ::send(s, data.data(), chunk, 0);
    if (n < 0) {
      if (would_block(::WSAGetLastError())) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LoopbackConnection::finish(SteadyTime deadline) {
  const SOCKET s = impl_->socket.get();
  ::shutdown(s, SD_SEND);
  char sink[4096];
  size_t discarded = 0;
  while (discarded < 64 * 1024 && wait_ready(s, POLLRDNORM, deadline) == 1) {
    const int n = ::recv(s, sink, sizeof sink, 0);
    if (n == 0) break;
    if (n < 0) {
      if (would_block(::WSAGetLastError())) continue;
      break;
    }
    discarded += static_cast<size_t>(n);
  }
}

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackListener::LoopbackListener(LoopbackListener&&) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&&) noexcept = default;
LoopbackListener::~LoopbackListener() = default;

uint16_t LoopbackListener::port() const { return impl_->port; }

std::string LoopbackListener::redirect_uri() const {
  return fmt::format("http://127.0.0.1:{}/callback", impl_->port);
}

std::expected<LoopbackListener, OAuthError> LoopbackListener::bind(uint16_t port) {
  if (!platform::start_sockets())
    return std::unexpected(OAuthError::bind(os_error(WSANOTINITIALISED)));
  Socket s(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.valid()) return std::unexpected(OAuthError::bind(os_error(::WSAGetLastError())));
  if (!prepare(s.get())) return std::unexpected(OAuthError::bind(os_error(::WSAGetLastError())));
  const BOOL exclusive = TRUE;
  if (::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0)
    return std::unexpected(OAuthError::bind(os_error(::WSAGetLastError())));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(OAuthError::bind(os_error(::WSAGetLastError())));
  if (::listen(s.get(), 8) != 0)
    return std::unexpected(OAuthError::bind(os_error(::WSAGetLastError())));
  sockaddr_in bound{};
  int len = sizeof bound;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return std::unexpected(OAuthError::bind(os_error(::WSAGetLastError())));
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(s);
  impl->port = ntohs(bound.sin_port);
  return LoopbackListener(std::move(impl));
}

std::expected<std::optional<LoopbackConnection>, OAuthError> LoopbackListener::accept(
    SteadyTime deadline) {
  const SOCKET s = impl_->socket.get();
  for (;;) {
    const int ready = wait_ready(s, POLLRDNORM, deadline);
    if (ready == 0) return std::optional<LoopbackConnection>();
    if (ready < 0) return std::unexpected(OAuthError::bind(os_error(::WSAGetLastError())));
    Socket c(::accept(s, nullptr, nullptr));
    if (c.valid()) {
      // An accepted socket takes the listener's properties; they are set again to be sure.
      if (!prepare(c.get()))
        return std::unexpected(OAuthError::bind(os_error(::WSAGetLastError())));
      auto impl = std::make_unique<LoopbackConnection::Impl>();
      impl->socket = std::move(c);
      return std::optional<LoopbackConnection>(LoopbackConnection(std::move(impl)));
    }
    // No connection waiting after all (or it was reset before we took it): wait on.
    const int code = ::WSAGetLastError();
    if (would_block(code) || code == WSAECONNRESET) continue;
    return std::unexpected(OAuthError::bind(os_error(code)));
  }
}

}  // namespace morvik::core::oauth
