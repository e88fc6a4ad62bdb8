#pragma once
// The log as a file as well: every logger's records also go to a file in a folder of the
// program's own, so that a user can attach it to a report (on Windows the program has no console,
// so the file is its log). The file is rotated by size: when a record would take it past
// `max_bytes`, it becomes morvik.1.log, the older ones move up one, and the oldest beyond
// `rotated_files` is dropped; the folder never holds much more than (rotated_files + 1) x
// max_bytes. Secrets are never logged, so the file holds none.

#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace morvik {

struct LogFileLimits {
  size_t max_bytes = 5 * 1024 * 1024;
  size_t rotated_files = 3;
};

// Starts writing every logger's records to `folder`/morvik.log, creating the folder. The records
// reach the file within a second or two, and at once when a logger is flushed. Returns the sink
// (remove_log_sink stops the file); fails with a sentence when the file cannot be opened.
std::expected<spdlog::sink_ptr, std::string> add_log_file(const std::filesystem::path& folder,
                                                          LogFileLimits limits = {});

// The name of `file` in the form the logging library opens files by (each platform's file
// defines it): on Windows that is the system's ANSI code page, so a folder whose name that code
// page cannot write is reached through its short name. Fails when neither form exists.
std::expected<std::string, std::string> log_file_name(const std::filesystem::path& file);

}  // namespace morvik
