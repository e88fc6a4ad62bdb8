#pragma once
// UTF-8 text to the UTF-16 that the Windows API takes, and back, and the program's sentences for
// Windows error codes. Windows platform files only.

#include <optional>
#include <string>
#include <string_view>

namespace morvik::platform::windows {

// The UTF-16 form of UTF-8 text; nothing when the bytes are not valid UTF-8.
std::optional<std::wstring> to_utf16(std::string_view utf8);
// The UTF-8 form of UTF-16 text; unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view utf16);

// A short sentence for a Windows (or Winsock) error code. Windows' own texts depend on the
// language of the installation, and wine has none, so the program uses its own: the meaning of
// the codes it meets, and the code itself in every case.
std::string error_text(unsigned long code);

}  // namespace morvik::platform::windows
