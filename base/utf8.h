#pragma once
// Unicode helpers over UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace morvik {

bool utf8_valid(std::string_view text);
// Number of Unicode scalar values (an invalid byte counts as one).
size_t utf8_length(std::string_view text);
// The first n Unicode characters, never cutting one in half (an invalid byte counts as one).
std::string utf8_prefix(std::string_view text, size_t n);
// Outside text as an error quotes it: the first `max_chars` characters (never cutting one in
// half), followed by "…" when the text is longer; bytes that are not UTF-8 become U+FFFD.
std::string utf8_excerpt(std::string_view text, size_t max_chars = 64);
// Text made safe to show: every byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view text);
// White space trimmed from both ends (ASCII white space and the Unicode White_Space characters).
std::string_view trim(std::string_view text);
// True when the text holds a C0 control character or DEL.
bool has_control_char(std::string_view text);
// Equal but for the case of ASCII letters (header names, tokens of HTTP).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace morvik
