#pragma once
// The exchange API key of one account: key, secret and passphrase. Each text is wiped when the
// record is dropped or moved from; the record is move-only.

#include <optional>
#include <string>

#include "base/secret.h"

namespace morvik::brokers::okx {

struct ApiCredentials {
  SecretString api_key;     // sent as "OK-ACCESS-KEY"
  SecretString secret;      // the HMAC key of the signature; never sent
  SecretString passphrase;  // sent as "OK-ACCESS-PASSPHRASE"

  ApiCredentials() = default;
  ApiCredentials(std::string key, std::string secret_text, std::string passphrase_text)
      : api_key(std::move(key)),
        secret(std::move(secret_text)),
        passphrase(std::move(passphrase_text)) {}
  ApiCredentials(ApiCredentials&&) noexcept = default;
  ApiCredentials& operator=(ApiCredentials&&) noexcept = default;

  // Nullopt when every value may go into a request; otherwise the Korean sentence naming the
  // first value that holds a control character (CR, LF, ...), which could split a header. The
  // values themselves never appear in the text.
  std::optional<std::string> header_safety_error() const;
};

}  // namespace morvik::brokers::okx
