#include "app/core/oauth/pkce.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/http.h"

namespace morvik::core::oauth {

std::string random_b64url(size_t bytes) {
  // libsodium's functions may not be handed the null pointer of an empty buffer.
  if (bytes == 0) return {};
  Bytes b(bytes);
  random_bytes(b);
  std::string out = base64_url_nopad(b);
  std::fill(b.begin(), b.end(), uint8_t{0});
  return out;
}

std::string s256_challenge(std::string_view verifier) { return base64_url_nopad(sha256(verifier)); }

PkceParams new_pkce() {
  PkceParams p;
  p.code_verifier = SecretString(random_b64url(48));
  p.code_challenge = s256_challenge(p.code_verifier.view());
  p.state = SecretString(random_b64url(16));
  return p;
}

std::string percent_encode(std::string_view text) { return url_encode(text); }

std::string authorize_url(std::string_view base_url, std::string_view redirect_uri,
                          const PkceParams& pkce) {
  return fmt::format("{}/oauth/authorize?redirect_uri={}&code_challenge={}&state={}",
                     without_trailing_slashes(base_url), percent_encode(redirect_uri),
                     percent_encode(pkce.code_challenge), percent_encode(pkce.state.view()));
}

}  // namespace morvik::core::oauth
