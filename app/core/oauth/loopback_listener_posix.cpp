// POSIX sockets for the loopback callback listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/core/oauth/loopback_listener.h"

namespace morvik::core::oauth {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

// Milliseconds left until the deadline, for poll(): 0 when it has passed.
int remaining_ms(SteadyTime deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > 60'000) return 60'000;
  return static_cast<int>(left.count());
}

// Waits until the socket is ready for the events or the deadline passes. 1: ready, 0: deadline,
// -1: error (errno set).
int wait_ready(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = remaining_ms(deadline);
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return 1;
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return 0;
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

struct LoopbackConnection::Impl {
  Fd fd;
};

struct LoopbackListener::Impl {
  Fd fd;
  uint16_t port = 0;
};

LoopbackConnection::LoopbackConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackConnection::LoopbackConnection(LoopbackConnection&&) noexcept = default;
LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&&) noexcept = default;
LoopbackConnection::~LoopbackConnection() = default;

std::expected<size_t, std::string> LoopbackConnection::read_some(std::span<char> buffer,
                                                                 SteadyTime deadline) {
  const int fd = impl_->fd.get();
  for (;;) {
    const int ready = wait_ready(fd, POLLIN, deadline);
    if (ready == 0) return std::unexpected(os_error(ETIMEDOUT));
    if (ready < 0) return std::unexpected(os_error(errno));
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return std::unexpected(os_error(errno));
  }
}

bool LoopbackConnection::write_all(std::string_view data, SteadyTime deadline) {
  const int fd = impl_->fd.get();
  while (!data.empty()) {
    if (wait_ready(fd, POLLOUT, deadline) != 1) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LoopbackConnection::finish(SteadyTime deadline) {
  const int fd = impl_->fd.get();
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  size_t discarded = 0;
  while (discarded < 64 * 1024 && wait_ready(fd, POLLIN, deadline) == 1) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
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
  // Close-on-exec, so that the browser started next does not inherit the socket.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(OAuthError::bind(os_error(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(OAuthError::bind(os_error(errno)));
  if (::listen(fd.get(), 8) != 0) return std::unexpected(OAuthError::bind(os_error(errno)));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return std::unexpected(OAuthError::bind(os_error(errno)));
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(fd);
  impl->port = ntohs(bound.sin_port);
  return LoopbackListener(std::move(impl));
}

std::expected<std::optional<LoopbackConnection>, OAuthError> LoopbackListener::accept(
    SteadyTime deadline) {
  const int fd = impl_->fd.get();
  for (;;) {
    const int ready = wait_ready(fd, POLLIN, deadline);
    if (ready == 0) return std::optional<LoopbackConnection>();
    if (ready < 0) return std::unexpected(OAuthError::bind(os_error(errno)));
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      auto impl = std::make_unique<LoopbackConnection::Impl>();
      impl->fd = Fd(c);
      return std::optional<LoopbackConnection>(LoopbackConnection(std::move(impl)));
    }
    // No connection waiting after all (or it was aborted before we took it): wait on.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
      continue;
    return std::unexpected(OAuthError::bind(os_error(errno)));
  }
}

}  // namespace morvik::core::oauth
