/*
 * Works on UTF-8 text that may hold invalid bytes. sequence_length() decides what counts as one
 * character, and validation, counting, cutting, repair and trimming all walk the text with it.
 * Where it returns 0, utf8_valid() gives up, while the other walks over the whole text step over a
 * single byte, so they still move forward. The last two functions look at single bytes and need no
 * decoding.
 */
#include "base/utf8.h"

#include <cctype>
#include <cstdint>

namespace morvik {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t sequence_length(std::string_view s, size_t i, uint32_t* cp = nullptr) {
  // The caller must pass i < s.size(). `cp` is set only when the sequence is valid.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    if (cp) *cp = b0;
    return 1;
  }
  size_t len;
  uint32_t v;
  // C0 and C1 are left out because they could only start overlong forms of ASCII, which is why the
  // check at the end needs no case for two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    v = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    v = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E2 82 AC starts with 2, then gives 130, then 8364, which
    // is U+20AC.
    v = (v << 6) | (b & 0x3F);
  }
  // Refuses values that a shorter form could hold, values above U+10FFFF and surrogates: ED A0 80
  // decodes to D800 and returns 0.
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  if (cp) *cp = v;
  return len;
}

bool is_space(uint32_t c) {
  // The zero-width space U+200B is just outside the range that ends at 200A, so trim() keeps it.
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool utf8_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t utf8_length(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const size_t n = sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string utf8_prefix(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    const size_t len = sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}

std::string utf8_excerpt(std::string_view text, size_t max_chars) {
  std::string out = utf8_prefix(text, max_chars);
  // Must be measured before the repair, which can lengthen the text. For "a\xff\xe2\x82" cut to 2
  // characters, the prefix has 2 of 4 bytes; after the repair it has 4, and the cut would go
  // unnoticed.
  const bool cut = out.size() < text.size();
  out = utf8_lossy(out);
  if (cut) out += "…";
  return out;
}

std::string utf8_lossy(std::string_view text) {
  if (utf8_valid(text)) return std::string(text);
  std::string out;
  // Each replaced byte grows from one byte to three, so the extra room covers four of them before
  // the string has to grow.
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const size_t n = sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves one byte only, so that valid text right after a broken sequence is kept: E2 82 x
      // gives two replacements and then x.
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  // Leading.
  size_t start = 0;
  while (start < text.size()) {
    uint32_t cp = 0;
    const size_t n = sequence_length(text, start, &cp);
    // An invalid byte counts as text, not as space, so trimming stops at it.
    if (n == 0 || !is_space(cp)) break;
    start += n;
  }
  text.remove_prefix(start);
  // Trailing: walk forward, remembering where the last non-space character ended.
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = sequence_length(text, i, &cp);
    const bool space = n != 0 && is_space(cp);
    if (n == 0) n = 1;
    i += n;
    // Spaces between words are passed over and kept once a later character moves `end`: for "a b "
    // it goes from 1 to 3 and stays there. The result is a view into the caller's text and must
    // not outlive it.
    if (!space) end = i;
  }
  return text.substr(0, end);
}

bool has_control_char(std::string_view text) {
  // The unsigned type matters: where char is signed, the bytes of non-ASCII characters would be
  // negative and count as below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace morvik
