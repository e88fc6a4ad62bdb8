#pragma once
// The blocking client of the signal server: the signed envelope of a strategy's latest artifact
// and its backtest curve, with the access token as bearer token and one token refresh when the
// server answers 401 or 403.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/artifact.h"
#include "app/core/oauth/token_request.h"
#include "base/http.h"
#include "base/secret.h"
#include "base/time.h"

namespace morvik::core {

using oauth::TokenPair;

// The client's error.
struct SignalError {
  enum class Kind {
    Unavailable,     // the server could not be used; `detail` says why (`status` when it
                     // answered with an unusable HTTP status, else 0)
    Unauthorized,    // 401 or 403 after at most one refresh; `status`
    SessionExpired,  // the token endpoint refused the refresh: sign in again
  };
  Kind kind = Kind::Unavailable;
  std::string detail;
  uint16_t status = 0;

  static SignalError unavailable(std::string detail) {
    return {Kind::Unavailable, std::move(detail), 0};
  }
  // The server answered, with a status that is neither a success nor a refusal of the token.
  static SignalError http_status(uint16_t status) {
    return {Kind::Unavailable, "HTTP " + std::to_string(status), status};
  }
  static SignalError unauthorized(uint16_t status) { return {Kind::Unauthorized, {}, status}; }
  static SignalError session_expired() { return {Kind::SessionExpired, {}, 0}; }

  // "서버 응답 없음: {}" ("서버 응답 오류: {}" for an answered status), "서버 인증 거부: HTTP {}",
  // or the session text.
  std::string text() const;
  friend bool operator==(const SignalError&, const SignalError&) = default;
};

// The exact signed bytes of an artifact and their 64-byte Ed25519 signature.
struct SignedPayload {
  std::string payload;
  Ed25519Signature signature{};
};

struct BacktestCurvePoint {
  Date as_of{};
  std::string equity;  // exactly as received, never read as a number
  friend bool operator==(const BacktestCurvePoint&, const BacktestCurvePoint&) = default;
};

struct BacktestCurveResponse {
  std::string strategy_id;
  std::vector<BacktestCurvePoint> points;  // in server order
};

// Renews the session with the refresh-token grant and hands each new pair to its callback,
// which persists it; the callback cannot fail toward the client.
class TokenRefresher {
 public:
  using OnRefresh = std::function<void(const TokenPair&)>;
  TokenRefresher(std::string server_url, SecretString refresh_token, OnRefresh on_refresh);

  const std::string& server_url() const { return server_url_; }

 private:
  friend class SignalClient;
  std::string server_url_;  // as configured; the token request removes trailing "/" itself
  SecretString refresh_token_;
  OnRefresh on_refresh_;
};

inline constexpr std::string_view kDefaultStrategyId = "composite_equal_k10";
inline constexpr std::chrono::milliseconds kSignalRequestTimeout{15000};
inline constexpr size_t kSignalAnswerMaxBytes = 4 * 1024 * 1024;

// True when the id is one or more of A-Z, a-z, 0-9 and "_": the only ids that go into a URL.
bool valid_strategy_id(std::string_view id);

// Owned by its holder and used by one thread at a time. Keeps one HTTP client for its life.
class SignalClient {
 public:
  // The base URL loses every trailing "/"; the strategy is "composite_equal_k10"; no refresher.
  // Fails only when the HTTP client cannot be built.
  static std::expected<SignalClient, SignalError> create(std::string base_url,
                                                         SecretString access_token);

  SignalClient(SignalClient&&) noexcept = default;
  SignalClient& operator=(SignalClient&&) noexcept = default;

  // Installs the refresher (replacing an earlier one).
  SignalClient with_refresher(TokenRefresher refresher) &&;

  // Asked before every request that carries a token (and before a refresh): true while no token
  // may go to any server (the holder's promise after a change of the credentials that could not
  // be undone). The client then drops its tokens for good and fails with SessionExpired, without
  // a request: only a client built from a new sign-in sends a token again.
  using TokenHold = std::function<bool()>;
  SignalClient with_token_hold(TokenHold hold) &&;
  // True once the client has dropped its tokens.
  bool tokens_dropped() const { return tokens_dropped_; }
  // Replaces the strategy id; the id is checked where it goes into a URL.
  void set_strategy(std::string strategy_id) { strategy_id_ = std::move(strategy_id); }

  const std::string& base_url() const { return base_url_; }
  const std::string& strategy_id() const { return strategy_id_; }
  bool has_refresher() const { return refresher_.has_value(); }

  // GET base URL + path with the bearer token: the body (2xx), nullopt (404), or an error. On 401
  // or 403 with a refresher, refreshes once, adopts the new pair, calls the callback and repeats
  // the request once.
  std::expected<std::optional<std::string>, SignalError> get_authed(std::string_view path);

  // The envelope at the path, decoded: nullopt (404), the payload and signature, or an error.
  std::expected<std::optional<SignedPayload>, SignalError> fetch_signed_payload(
      std::string_view path);

  // "/v1/artifact/latest?strategy_id={id}" for the client's strategy; an id that is not
  // [A-Za-z0-9_]+ fails with "invalid strategy id" before any request.
  std::expected<std::optional<SignedPayload>, SignalError> fetch_artifact_payload();

  // "/v1/backtest/curve?strategy_id={id}": nullopt (404), the curve, or an error.
  std::expected<std::optional<BacktestCurveResponse>, SignalError> fetch_backtest_curve(
      std::string_view strategy_id);

 private:
  SignalClient(HttpClient http, std::string base_url, SecretString access_token);
  std::expected<HttpResponse, SignalError> send_get(const std::string& url);
  // True when no token may be sent: the hold says so now or said so once (the tokens are gone).
  bool tokens_held();

  HttpClient http_;
  std::string base_url_;
  SecretString access_token_;
  std::string strategy_id_;
  std::optional<TokenRefresher> refresher_;
  TokenHold hold_;
  bool tokens_dropped_ = false;
};

// Reading of the server's records by the shared rule; the error is the JSON reader's message.
std::expected<BacktestCurveResponse, std::string> parse_backtest_curve(std::string_view body);

// Strict standard base64 ("=" padding required and canonical, no non-zero trailing bits); the
// error names what is wrong ("invalid padding", "invalid symbol ...").
std::expected<std::string, std::string> decode_base64_standard(std::string_view text);

}  // namespace morvik::core
