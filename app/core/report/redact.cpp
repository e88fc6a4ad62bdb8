#include "app/core/report/redact.h"

#include <array>
#include <cstdint>
#include <utility>

#include "base/utf8.h"

namespace morvik::core::report {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Length of the white-space character at s[i] (Unicode White_Space), or 0.
size_t white_space_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  auto byte = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    const unsigned char b2 = byte(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool ascii_iequal(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string redact_bearer(std::string_view s) {
  constexpr std::string_view kWord = "bearer ";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (i + kWord.size() <= s.size() && ascii_iequal(s.substr(i, kWord.size()), kWord)) {
      out.append(s.substr(i, kWord.size()));
      i += kWord.size();
      while (i < s.size() && white_space_at(s, i) == 0) ++i;
      out.append(kRedacted);
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::string redact_user_dirs(std::string s) {
  constexpr std::array<std::pair<std::string_view, char>, 3> kMarkers = {{
      {"/Users/", '/'},
      {"/home/", '/'},
      {":\\Users\\", '\\'},
  }};
  for (const auto& [marker, end_char] : kMarkers) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    for (;;) {
      const size_t at = s.find(marker, i);
      if (at == std::string::npos) {
        out.append(s, i);
        break;
      }
      const size_t name = at + marker.size();
      out.append(s, i, name - i);
      const size_t end = s.find(end_char, name);
      if (end == std::string::npos) {
        if (name < s.size()) out.push_back('~');
        break;
      }
      if (end > name) out.push_back('~');
      i = end;  // the search goes on at the end character
    }
    s = std::move(out);
  }
  return s;
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '_' || c == '-';
}

std::string redact_long_runs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!is_token_char(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    const size_t start = i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    const size_t len = i - start;
    const bool hash = start >= 7 && s.substr(start - 7, 7) == "sha256:";
    if (len >= 32 && !hash) {
      out.append(kRedacted);
    } else {
      out.append(s.substr(start, len));
    }
  }
  return out;
}

}  // namespace

std::string redact(std::string_view text) {
  std::string s = redact_bearer(text);
  s = redact_user_dirs(std::move(s));
  s = redact_long_runs(s);
  return utf8_prefix(s, kRedactedMaxChars);
}

}  // namespace morvik::core::report
