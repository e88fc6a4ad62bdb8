#pragma once
// Texts for the fixed-size fields of a Windows notification-area icon: the tooltip and the
// balloon's title and text are arrays of UTF-16 units in the shell's structure, each ending with
// a NUL. Plain functions, so that both systems test how a text is cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace morvik::platform {

// Sizes of the fields, in UTF-16 units with the closing NUL (szTip, szInfoTitle, szInfo).
inline constexpr size_t kTrayTipUnits = 128;
inline constexpr size_t kBalloonTitleUnits = 64;
inline constexpr size_t kBalloonTextUnits = 256;

// `utf8` as UTF-16 that fits a field of `field_units` units together with its NUL: the whole
// characters that fit, cut after the last of them and never between the two halves of a
// surrogate pair. Bytes that are not UTF-8 become U+FFFD; a NUL in the text ends it there, as
// the shell would read it. Empty for a field of no units.
std::u16string utf16_for_field(std::string_view utf8, size_t field_units);

// The balloon's text field for `body`: cut to its size; an empty body becomes one space, since the
// shell takes an empty text as the request to take the balloon down rather than to show one.
std::u16string balloon_text(std::string_view body);

}  // namespace morvik::platform
