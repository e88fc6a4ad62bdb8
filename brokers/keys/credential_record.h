#pragma once
// The credential record: how an exchange API key is kept in one credential-store entry. Its text
// is a compact JSON object of three strings, members in the order of their names:
//   {"api_key":"…","passphrase":"…","secret":"…"}
// with standard JSON string escaping and UTF-8 text as is.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "brokers/okx/api_credentials.h"

namespace morvik::brokers::keys {

// The record's text. Fails with a short sentence (naming no value) when a value is not valid
// UTF-8. The text lives in wiped storage only.
std::expected<SecretString, std::string> credential_record_json(
    const okx::ApiCredentials& credentials);

// The credentials of a stored record; nothing when the text is not a JSON object whose
// "api_key", "passphrase" and "secret" members are strings (other members are ignored).
std::optional<okx::ApiCredentials> parse_credential_record(std::string_view text);

}  // namespace morvik::brokers::keys
