#pragma once
// Sending one report to the maker's server: a fresh HTTP client per report, 5 s in all, no
// retries; the answer's body is not looked at.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/core/report/reports.h"

namespace morvik::core::report {

struct ReportError {
  enum class Kind { ClientInit, Send, Status };
  Kind kind = Kind::Send;
  std::string detail;   // ClientInit, Send: the HTTP client's text
  uint16_t status = 0;  // Status

  std::string text() const;
  friend bool operator==(const ReportError&, const ReportError&) = default;
};

inline constexpr std::chrono::milliseconds kReportTimeout{5000};

// POST "{base}/v1/client-error" (trailing "/" of the base removed) with the report's JSON.
std::expected<void, ReportError> send_client_error(std::string_view base_url,
                                                   const ClientErrorReport& report);
// POST "{base}/v1/feedback".
std::expected<void, ReportError> send_feedback(std::string_view base_url,
                                               const FeedbackReport& report);

}  // namespace morvik::core::report
