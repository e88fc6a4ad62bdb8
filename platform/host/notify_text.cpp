#include "platform/host/notify_text.h"

#include <cstdint>

#include "base/utf8.h"

namespace morvik::platform {

namespace {

// The code point of the valid UTF-8 sequence at text[i], and its length in bytes.
char32_t decode_at(std::string_view text, size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return cp;
}

}  // namespace

std::u16string utf16_for_field(std::string_view utf8, size_t field_units) {
  std::u16string out;
  if (field_units == 0) return out;
  const size_t room = field_units - 1;  // one unit is the NUL
  // Every invalid byte has become U+FFFD, so what is decoded below is valid UTF-8.
  const std::string text = utf8_lossy(utf8);
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = decode_at(text, i);
    if (cp == 0) break;
    if (cp < 0x10000) {
      if (out.size() + 1 > room) break;
      out.push_back(static_cast<char16_t>(cp));
    } else {
      if (out.size() + 2 > room) break;
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::u16string balloon_text(std::string_view body) {
  std::u16string text = utf16_for_field(body, kBalloonTextUnits);
  if (text.empty()) text.push_back(u' ');
  return text;
}

}  // namespace morvik::platform
