// The loopback callback listener over the platform's sockets: waiting against the deadline and
// trying again where the system only says "not now".
#include "app/core/oauth/loopback_listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/sockets.h"

namespace morvik::core::oauth {
namespace {

using platform::Socket;
using platform::SocketEvent;

std::string os_error(int code) { return platform::socket_error_text(code); }

// Time left until the deadline, in whole milliseconds rounded up: 0 when it has passed, and at
// most a minute per wait.
std::chrono::milliseconds remaining(SteadyTime deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(60'000));
}

// Waits until the socket is ready for the event or the deadline passes: true when ready (an error
// or a hang-up counts, the next call reports it), false at the deadline, or the system's code.
std::expected<bool, int> wait_ready(const Socket& s, SocketEvent event, SteadyTime deadline) {
  for (;;) {
    auto ready = platform::wait_for_socket(s, event, remaining(deadline));
    if (!ready || *ready) return ready;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool is_ready(const Socket& s, SocketEvent event, SteadyTime deadline) {
  auto ready = wait_ready(s, event, deadline);
  return ready && *ready;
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
  const Socket& s = impl_->socket;
  for (;;) {
    auto ready = wait_ready(s, SocketEvent::Readable, deadline);
    if (!ready) return std::unexpected(os_error(ready.error()));
    if (!*ready) return std::unexpected(os_error(platform::timed_out_code()));
    auto n = platform::receive_some(s, buffer);
    if (n) return *n;
    if (!n.error().again) return std::unexpected(os_error(n.error().code));
  }
}

bool LoopbackConnection::write_all(std::string_view data, SteadyTime deadline) {
  const Socket& s = impl_->socket;
  while (!data.empty()) {
    if (!is_ready(s, SocketEvent::Writable, deadline)) return false;
    auto n = platform::send_some(s, data);
    if (!n) {
      if (n.error().again) continue;
      return false;
    }
    data.remove_prefix(*n);
  }
  return true;
}

void LoopbackConnection::finish(SteadyTime deadline) {
  const Socket& s = impl_->socket;
  platform::end_sending(s);
  std::array<char, 4096> sink;
  size_t discarded = 0;
  while (discarded < 64 * 1024 && is_ready(s, SocketEvent::Readable, deadline)) {
    auto n = platform::receive_some(s, sink);
    if (n && *n == 0) break;
    if (!n) {
      if (n.error().again) continue;
      break;
    }
    discarded += *n;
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
  auto s = platform::listen_on_loopback(port, 8);
  if (!s) return std::unexpected(OAuthError::bind(os_error(s.error())));
  auto bound = platform::local_port(*s);
  if (!bound) return std::unexpected(OAuthError::bind(os_error(bound.error())));
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(*s);
  impl->port = *bound;
  return LoopbackListener(std::move(impl));
}

std::expected<std::optional<LoopbackConnection>, OAuthError> LoopbackListener::accept(
    SteadyTime deadline) {
  const Socket& s = impl_->socket;
  for (;;) {
    auto ready = wait_ready(s, SocketEvent::Readable, deadline);
    if (!ready) return std::unexpected(OAuthError::bind(os_error(ready.error())));
    if (!*ready) return std::optional<LoopbackConnection>();
    auto c = platform::accept_connection(s);
    if (c) {
      auto impl = std::make_unique<LoopbackConnection::Impl>();
      impl->socket = std::move(*c);
      return std::optional<LoopbackConnection>(LoopbackConnection(std::move(impl)));
    }
    // No connection waiting after all (or it went away before it was taken): wait on.
    if (!c.error().again) return std::unexpected(OAuthError::bind(os_error(c.error().code)));
  }
}

}  // namespace morvik::core::oauth
