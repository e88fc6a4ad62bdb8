#pragma once
// The Windows replacement of a file with the pause between its rename attempts given by the
// caller, so that tests can stand in for time. replace_file (platform/file_io.h) pauses 50 ms.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace morvik::platform::windows {

// How often a rename that another program's handle blocks is tried in all.
inline constexpr int kRenameAttempts = 20;

std::expected<void, std::string> replace_file_pausing(const std::filesystem::path& temp,
                                                      const std::filesystem::path& target,
                                                      std::string_view bytes,
                                                      const std::function<void()>& pause);

}  // namespace morvik::platform::windows
