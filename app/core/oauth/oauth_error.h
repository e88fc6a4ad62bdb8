#pragma once
// The error of the browser login and of the token endpoint. Its texts never carry a token, the
// authorization code, the PKCE verifier or the state.

#include <cstdint>
#include <string>

namespace morvik::core::oauth {

struct OAuthError {
  enum class Kind {
    Bind,             // the loopback listener could not be bound, switched or accept failed
    CallbackTimeout,  // no connection before the deadline
    BadCallback,      // the accepted connection gave no usable first line
    StateMismatch,    // state absent or different, or code absent
    TokenRequest,     // the token request could not be built, sent or read
    TokenRejected,    // the token endpoint answered a status outside 200 to 299
    TokenParse,       // the answer is not a token pair
  };

  Kind kind = Kind::Bind;
  std::string detail;   // Bind: the system's text; TokenRequest: the HTTP client's; TokenParse:
                        // the JSON reader's
  uint16_t status = 0;  // TokenRejected

  static OAuthError bind(std::string os_error) { return {Kind::Bind, std::move(os_error), 0}; }
  static OAuthError callback_timeout() { return {Kind::CallbackTimeout, {}, 0}; }
  static OAuthError bad_callback() { return {Kind::BadCallback, {}, 0}; }
  static OAuthError state_mismatch() { return {Kind::StateMismatch, {}, 0}; }
  static OAuthError token_request(std::string http_error) {
    return {Kind::TokenRequest, std::move(http_error), 0};
  }
  static OAuthError token_rejected(uint16_t status) { return {Kind::TokenRejected, {}, status}; }
  static OAuthError token_parse(std::string json_error) {
    return {Kind::TokenParse, std::move(json_error), 0};
  }

  // The display text, e.g. "콜백 대기 시간 초과".
  std::string text() const;
  friend bool operator==(const OAuthError&, const OAuthError&) = default;
};

}  // namespace morvik::core::oauth
