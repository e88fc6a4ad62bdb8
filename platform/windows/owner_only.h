#pragma once
// Files that only the current user may open: an access list of one entry (full access for the
// user), inheriting nothing from the folder. The Windows form of mode 0600.

// clang-format off
#include <windows.h>
// clang-format on

namespace morvik::platform::windows {

// Gives the open file (opened with WRITE_DAC) that access list; ERROR_SUCCESS or the error code.
DWORD restrict_to_owner(HANDLE file);

}  // namespace morvik::platform::windows
