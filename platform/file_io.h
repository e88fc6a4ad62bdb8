#pragma once
// Whole-file reads and crash-safe replacement of the small files the shell keeps (settings,
// install id). Errors are the operating system's own text, or name the check a file failed.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvik::platform {

// More than any of these files ever holds: a larger one is not one of ours.
inline constexpr size_t kSmallFileMaxBytes = size_t{1} << 20;

// The file's bytes, or nothing when it does not exist. Only a regular file (a link to one is
// followed) of at most `max_bytes` is read, checked on the open file itself: a folder, a FIFO
// (opened without waiting for a writer), a device or a larger file is an error, as is any other
// failure (no permission); the error is the system's text or says which of these it was.
std::expected<std::optional<std::string>, std::string> read_file(
    const std::filesystem::path& path, size_t max_bytes = kSmallFileMaxBytes);

// Replaces `target` with `bytes` so that a crash or power loss at any moment leaves either the old
// or the new content whole: the bytes go to `temp`, which is flushed to disk, renamed over
// `target`, and then the folder is flushed too. `temp` is made new each time: whatever an earlier
// attempt (or anyone else) left at its name, a symbolic link included, is removed first (never
// followed), and the file is created exclusively, readable and writable by its owner only, so the
// bytes never go anywhere but into a file of this call's own. On failure `target` keeps its
// earlier content; `temp` may remain.
std::expected<void, std::string> replace_file(const std::filesystem::path& temp,
                                              const std::filesystem::path& target,
                                              std::string_view bytes);

}  // namespace morvik::platform
