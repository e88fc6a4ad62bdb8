#include "app/core/oauth/callback_request.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/utf8.h"

namespace morvik::core::oauth {

const std::string_view kCallbackSuccessPage =
    "<!doctype html><meta charset=utf-8><body style='font-family:sans-serif;padding:2rem'>"
    "<h3>Morvik 구독 인증 완료</h3><p>이 창을 닫고 앱으로 돌아가세요.</p></body>";
const std::string_view kCallbackFailurePage =
    "<!doctype html><meta charset=utf-8><body style='font-family:sans-serif;padding:2rem'>"
    "<h3>인증 실패</h3><p>요청이 유효하지 않습니다. 앱에서 다시 시도하세요.</p></body>";

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 &&
               hex_value(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The code point of the valid UTF-8 sequence at s[i] and its length.
uint32_t decode_at(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  uint32_t v = b0 & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
  for (size_t k = 1; k < n && i + k < s.size(); ++k)
    v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return v;
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The second piece of the line split at white space, or empty.
std::string_view request_target(std::string_view line) {
  size_t piece = 0;
  size_t i = 0;
  while (i < line.size()) {
    size_t len;
    // Skip white space.
    while (i < line.size() && is_white_space(decode_at(line, i, &len))) i += len;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && !is_white_space(decode_at(line, i, &len))) i += len;
    if (++piece == 2) return line.substr(start, i - start);
  }
  return {};
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(start, amp - start);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
      std::string value = decode_value(pair.substr(eq + 1));
      if (!utf8_valid(value)) {
        wipe(value);
        return std::string();
      }
      return value;
    }
    start = amp + 1;
  }
  return std::nullopt;
}

std::string callback_http_response(bool accepted) {
  const std::string_view page = accepted ? kCallbackSuccessPage : kCallbackFailurePage;
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      accepted ? "200 OK" : "400 Bad Request", page.size(), page);
}

CallbackVerdict judge_callback_line(std::string_view line, std::string_view expected_state) {
  if (line.empty() || !utf8_valid(line))
    return CallbackVerdict{{}, std::unexpected(OAuthError::bad_callback())};
  const std::string_view target = request_target(line);
  const size_t q = target.find('?');
  const std::string_view query =
      q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  std::optional<std::string> code = query_param(query, "code");
  std::optional<std::string> state = query_param(query, "state");
  const bool accepted = state && *state == expected_state && code;
  if (state) wipe(*state);
  if (!accepted) {
    if (code) wipe(*code);
    return CallbackVerdict{callback_http_response(false),
                           std::unexpected(OAuthError::state_mismatch())};
  }
  SecretString accepted_code(std::move(*code));
  wipe(*code);
  return CallbackVerdict{callback_http_response(true), std::move(accepted_code)};
}

}  // namespace morvik::core::oauth
