#pragma once
// Whole-file reads and crash-safe replacement of the small files the shell keeps (settings,
// install id). Errors are the operating system's own text.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvik::platform {

// The file's bytes, or nothing when it does not exist. Any other failure (no permission, a
// folder in its place) is the system's error text.
std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path);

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
