#include "app/core/oauth/token_entry.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace morvik::core::oauth {

std::optional<std::string> token_text_problem(std::string_view token) {
  if (token.empty()) return "토큰이 비어 있음";
  if (token.size() > kMaxTokenBytes)
    return fmt::format("토큰이 너무 김({}바이트 초과)", kMaxTokenBytes);
  if (!utf8_valid(token)) return "토큰이 UTF-8 텍스트가 아님";
  // The token goes into a request header, where a control character would end it early.
  if (has_control_char(token)) return "토큰에 제어 문자가 있음";
  return std::nullopt;
}

std::optional<std::string> issuer_problem(std::string_view server_url) {
  if (server_url.empty() || !utf8_valid(server_url) || has_control_char(server_url))
    return "토큰을 발급한 서버의 주소가 비어 있거나 텍스트가 아님";
  return std::nullopt;
}

std::string token_entry_text(std::string_view server_url, std::string_view token) {
  return fmt::format("{}{}\n{}", kTokenEntryMarker, server_url, token);
}

std::optional<StoredToken> parse_token_entry(std::string_view entry) {
  StoredToken stored;
  if (entry.starts_with(kTokenEntryMarker)) {
    entry.remove_prefix(kTokenEntryMarker.size());
    const size_t end = entry.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view server = entry.substr(0, end);
    if (issuer_problem(server)) return std::nullopt;
    stored.server_url = std::string(server);
    entry.remove_prefix(end + 1);
  }
  if (token_text_problem(entry)) return std::nullopt;
  stored.token = SecretString(std::string(entry));
  return stored;
}

std::optional<std::string_view> tagged_entry_secret(std::string_view entry) {
  if (!entry.starts_with(kTokenEntryMarker)) return std::nullopt;
  return entry.substr(entry.rfind('\n') + 1);
}

}  // namespace morvik::core::oauth
