#pragma once
// The two report records sent to the maker's server (client errors and user feedback), how they
// are built, and their compact JSON form.

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace morvik::core::report {

struct ClientErrorReport {
  std::string trace_id;  // 8 lowercase hexadecimal digits, new for every report
  std::string install_id;
  std::string app_version;
  std::string os = "windows";
  std::string arch = "x86_64";
  std::string source;       // redacted
  std::string message;      // redacted
  std::string occurred_at;  // RFC 3339, offset +00:00

  // One compact JSON object, keys in field order.
  std::string to_json() const;
};

struct FeedbackReport {
  std::string trace_id;
  std::string install_id;
  std::string app_version;
  std::string os = "windows";
  std::string arch = "x86_64";
  std::string category;                // as given, not redacted
  std::string message;                 // redacted
  std::optional<std::string> contact;  // trimmed, first 200 characters; null when empty
  std::string occurred_at;

  std::string to_json() const;
};

inline constexpr size_t kContactMaxChars = 200;

// A new trace id, `source` and `message` redacted, the time of building from the clock.
ClientErrorReport build_client_error_report(std::string_view install_id,
                                            std::string_view app_version, std::string_view source,
                                            std::string_view message,
                                            Clock& clock = system_clock());

FeedbackReport build_feedback_report(std::string_view install_id, std::string_view app_version,
                                     std::string_view category, std::string_view message,
                                     std::optional<std::string_view> contact,
                                     Clock& clock = system_clock());

// 8 lowercase hexadecimal digits from the secure random source.
std::string new_trace_id();
// 32 lowercase hexadecimal digits from the secure random source.
std::string new_install_id();

}  // namespace morvik::core::report
