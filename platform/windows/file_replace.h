#pragma once
// The Windows replacement of a file with the pause between its rename attempts given by the
// caller, so that tests can stand in for time. replace_file (platform/file_io.h) pauses 50 ms.
// The rename with its retries is the program file's as well (an update's install).

#include <windows.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace morvik::platform::windows {

// How often a rename that another program's handle blocks is tried in all.
inline constexpr int kRenameAttempts = 20;

// Renames `from` to `to` with MoveFileExW and `flags`, trying again after `pause` while another
// program's handle blocks it (a reader, an editor, a virus scanner), at most kRenameAttempts times
// in all. The last error code when it does not happen, 0 when it did.
DWORD rename_pausing(const std::filesystem::path& from, const std::filesystem::path& to,
                     DWORD flags, const std::function<void()>& pause);

// Whether `code` is an error another program's open handle gives a rename (it passes once that
// program lets go).
bool held_by_another(DWORD code);

// The pause of replace_file between two attempts.
void rename_pause();

std::expected<void, std::string> replace_file_pausing(const std::filesystem::path& temp,
                                                      const std::filesystem::path& target,
                                                      std::string_view bytes,
                                                      const std::function<void()>& pause);

}  // namespace morvik::platform::windows
