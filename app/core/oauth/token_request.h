#pragma once
// The signal server's token endpoint: the authorization-code grant that ends the browser login
// and the refresh-token grant that renews a session.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/core/oauth/oauth_error.h"
#include "base/secret.h"

namespace morvik::core::oauth {

// The token endpoint's answer. Both tokens are wiped when dropped.
struct TokenPair {
  SecretString access_token;
  SecretString refresh_token;
  uint64_t expires_in = 0;  // seconds; 0 when the answer has none
};

// Reads a token answer: an object (other keys skipped) or an array of two or three values, in
// the order access_token, refresh_token, expires_in. The error is the JSON reader's message;
// it never holds a token.
std::expected<TokenPair, std::string> parse_token_pair(std::string_view body);

// Compact request bodies, keys in byte order.
std::string authorization_code_body(std::string_view code, std::string_view code_verifier,
                                    std::string_view redirect_uri);
std::string refresh_body(std::string_view refresh_token);

inline constexpr std::chrono::milliseconds kTokenRequestTimeout{15000};
// Token answers are small; a longer body is refused as unreadable.
inline constexpr size_t kTokenAnswerMaxBytes = 64 * 1024;

// POSTs the JSON body to "{base}/oauth/token" (trailing "/" of the base removed) with a fresh
// HTTP client (15 s) and reads the answer. Errors: TokenRequest (client, sending, reading),
// TokenRejected (status outside 200 to 299; the body is not read), TokenParse.
std::expected<TokenPair, OAuthError> post_token_request(std::string_view base_url,
                                                        std::string_view json_body);

// The authorization-code grant, with the attempt's verifier and the same redirect URI.
std::expected<TokenPair, OAuthError> exchange_code(std::string_view base_url, std::string_view code,
                                                   std::string_view code_verifier,
                                                   std::string_view redirect_uri);

// The refresh-token grant.
std::expected<TokenPair, OAuthError> refresh_tokens(std::string_view base_url,
                                                    std::string_view refresh_token);

}  // namespace morvik::core::oauth
