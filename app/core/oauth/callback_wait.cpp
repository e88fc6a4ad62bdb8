#include "app/core/oauth/callback_wait.h"

#include <algorithm>
#include <array>
#include <string>

#include "app/core/oauth/callback_request.h"

namespace morvik::core::oauth {

std::expected<SecretString, OAuthError> wait_for_callback(LoopbackListener listener,
                                                          std::string_view expected_state,
                                                          std::chrono::milliseconds timeout,
                                                          CallbackLimits limits) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  auto accepted = listener.accept(deadline);
  if (!accepted) return std::unexpected(accepted.error());
  if (!accepted->has_value()) return std::unexpected(OAuthError::callback_timeout());
  LoopbackConnection conn = std::move(**accepted);

  const SteadyTime read_deadline =
      std::min(deadline, std::chrono::steady_clock::now() + limits.read_timeout);
  std::string line;
  std::array<char, 8192> buffer;
  // The request line carries the code and the state: leave no copy of it behind.
  struct Wiper {
    std::array<char, 8192>& buffer;
    std::string& line;
    ~Wiper() {
      std::fill(buffer.begin(), buffer.end(), '\0');
      wipe(line);
    }
  } wiper{buffer, line};
  for (;;) {
    auto n = conn.read_some(buffer, read_deadline);
    if (!n) return std::unexpected(OAuthError::bad_callback());
    if (*n == 0) break;  // the peer closed: the line is what arrived
    line.append(buffer.data(), *n);
    if (const size_t lf = line.find('\n'); lf != std::string::npos) {
      if (lf >= limits.max_line_bytes) return std::unexpected(OAuthError::bad_callback());
      line.resize(lf + 1);
      break;
    }
    if (line.size() >= limits.max_line_bytes) return std::unexpected(OAuthError::bad_callback());
  }

  CallbackVerdict verdict = judge_callback_line(line, expected_state);
  if (!verdict.response.empty()) {
    const SteadyTime write_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // A failed write is ignored: the outcome is decided by the line alone.
    if (conn.write_all(verdict.response, write_deadline))
      conn.finish(std::min(write_deadline,
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(500)));
  }
  return std::move(verdict.code);
}

}  // namespace morvik::core::oauth
