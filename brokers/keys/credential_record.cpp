#include "brokers/keys/credential_record.h"

#include <array>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"

namespace morvik::brokers::keys {
namespace {

// Longest escape of one byte: \u00XX.
constexpr size_t kMaxEscapedBytes = 6;

// Appends the value as a JSON string: the escapes nlohmann's writer uses (short forms for \b \t
// \n \f \r " \\, \u00xx for the other control characters), everything else as is. Written by
// hand so that the secret is copied into one buffer reserved up front and never into a buffer
// that is freed unwiped.
void append_json_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : value) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          const auto byte = static_cast<unsigned char>(c);
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::expected<SecretString, std::string> credential_record_json(
    const okx::ApiCredentials& credentials) {
  // Members in the order of their names.
  const std::array<std::pair<std::string_view, std::string_view>, 3> members{{
      {"api_key", credentials.api_key.view()},
      {"passphrase", credentials.passphrase.view()},
      {"secret", credentials.secret.view()},
  }};
  size_t bound = 2;
  for (const auto& [name, value] : members) {
    if (!utf8_valid(value)) {
      return std::unexpected(std::string(name) + " 값이 올바른 UTF-8 텍스트가 아님");
    }
    bound += name.size() + 4 + value.size() * kMaxEscapedBytes + 1;
  }
  std::string out;
  out.reserve(bound);
  out.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, members[i].first);
    out.push_back(':');
    append_json_string(out, members[i].second);
  }
  out.push_back('}');
  return SecretString(std::move(out));
}

std::optional<okx::ApiCredentials> parse_credential_record(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& record = *parsed;
  auto take = [&](const char* name) -> std::optional<std::string> {
    auto it = record.find(name);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return std::move(it->get_ref<std::string&>());
  };
  auto api_key = take("api_key");
  auto secret = take("secret");
  auto passphrase = take("passphrase");
  std::optional<okx::ApiCredentials> result;
  if (api_key && secret && passphrase) {
    result.emplace(std::move(*api_key), std::move(*secret), std::move(*passphrase));
  }
  // What was not moved into the record is wiped before it is dropped.
  for (auto* left : {&api_key, &secret, &passphrase}) {
    if (*left) wipe(**left);
  }
  for (auto& value : record) {
    if (value.is_string()) wipe(value.get_ref<std::string&>());
  }
  return result;
}

}  // namespace morvik::brokers::keys
