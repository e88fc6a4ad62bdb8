#pragma once
// Command lines of Windows programs: one text that the started program's C runtime splits into
// its arguments again. Windows platform files only.

#include <string>

namespace morvik::platform::windows {

// Appends `arg` to `line` (after a blank when `line` is not empty) so that the C runtime's parser
// reads it back unchanged: quoted when it is empty or holds a blank or a quote, with the
// backslashes before a quote and at its end doubled.
void append_argument(std::wstring& line, const std::wstring& arg);

}  // namespace morvik::platform::windows
