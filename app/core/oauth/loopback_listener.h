#pragma once
// The TCP listener on 127.0.0.1 that takes the browser's redirect after the login, and the one
// connection it accepts. Portable, over the platform's sockets (platform/sockets.h), which hold the
// system calls.
//
// The listener is bound once, before the browser is opened, and keeps its socket until the
// callback has been handled, so no other program can take the port in between.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/core/oauth/oauth_error.h"

namespace morvik::core::oauth {

using SteadyTime = std::chrono::steady_clock::time_point;

// One accepted connection; closed when dropped.
class LoopbackConnection {
 public:
  LoopbackConnection(LoopbackConnection&&) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&&) noexcept;
  ~LoopbackConnection();

  // Reads what has arrived, waiting until the deadline at most: the number of bytes read (0 when
  // the peer closed its side), or the system's error text (passing the deadline included).
  std::expected<size_t, std::string> read_some(std::span<char> buffer, SteadyTime deadline);
  // Writes every byte, waiting until the deadline at most; false when that fails.
  bool write_all(std::string_view data, SteadyTime deadline);
  // After the answer: ends the sending side and discards what the peer still sends, until it
  // closes or the deadline passes, so that closing does not reset the connection before the
  // peer has read the answer.
  void finish(SteadyTime deadline);

  struct Impl;

 private:
  friend class LoopbackListener;
  explicit LoopbackConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class LoopbackListener {
 public:
  // Binds a listener to 127.0.0.1 on the port; 0 lets the system pick a free one. Failure:
  // OAuthError::Bind with the system's text.
  static std::expected<LoopbackListener, OAuthError> bind(uint16_t port = 0);

  LoopbackListener(LoopbackListener&&) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) noexcept;
  ~LoopbackListener();

  uint16_t port() const;
  // "http://127.0.0.1:{port}/callback"
  std::string redirect_uri() const;

  // Waits for one connection until the deadline: the connection, nullopt when none came, or
  // OAuthError::Bind for an accept error.
  std::expected<std::optional<LoopbackConnection>, OAuthError> accept(SteadyTime deadline);

  struct Impl;

 private:
  explicit LoopbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvik::core::oauth
