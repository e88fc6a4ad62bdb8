#pragma once
// Waiting for the browser's redirect on the bound loopback listener.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string_view>

#include "app/core/oauth/loopback_listener.h"
#include "app/core/oauth/oauth_error.h"
#include "base/secret.h"

namespace morvik::core::oauth {

// Bounds on reading the one accepted connection.
struct CallbackLimits {
  // The whole first line must arrive within this time (and before the overall deadline).
  std::chrono::milliseconds read_timeout{5000};
  // A first line longer than this is refused as unreadable.
  size_t max_line_bytes = 8192;
};

// Waits at most `timeout` in all for the first connection to the listener, reads its first line,
// answers it with the success or the failure page and returns the authorization code. The first
// connection decides; the listener (taken over) is closed on every return.
// Errors: CallbackTimeout (no connection in time), Bind (accept failed), BadCallback (nothing
// usable could be read; nothing is answered), StateMismatch (state absent or different, or code
// absent).
std::expected<SecretString, OAuthError> wait_for_callback(LoopbackListener listener,
                                                          std::string_view expected_state,
                                                          std::chrono::milliseconds timeout,
                                                          CallbackLimits limits = {});

}  // namespace morvik::core::oauth
