#pragma once
// The values of one login attempt (RFC 7636, method S256) and the authorization page's URL.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace morvik::core::oauth {

// One attempt's PKCE values, all base64url text without padding. The verifier and the state
// belong to this attempt only and are wiped when dropped.
struct PkceParams {
  SecretString code_verifier;  // 48 random bytes, 64 characters
  std::string code_challenge;  // SHA-256 of the verifier's text, 43 characters
  SecretString state;          // 16 random bytes, 22 characters
};

// Fresh verifier, its challenge and a fresh state, in this order.
PkceParams new_pkce();

// Base64url text without padding of that many fresh random bytes.
std::string random_b64url(size_t bytes);

// Base64url text without padding of the SHA-256 digest of the text's bytes.
std::string s256_challenge(std::string_view verifier);

// Every byte that is not A-Z, a-z, 0-9, "-", ".", "_" or "~" as "%" and two upper-case
// hexadecimal digits.
std::string percent_encode(std::string_view text);

// "{base}/oauth/authorize?redirect_uri={}&code_challenge={}&state={}": the base URL without its
// trailing "/" characters and the three values percent-encoded. The result holds the state: hand
// it to the browser, never to a log line.
std::string authorize_url(std::string_view base_url, std::string_view redirect_uri,
                          const PkceParams& pkce);

}  // namespace morvik::core::oauth
