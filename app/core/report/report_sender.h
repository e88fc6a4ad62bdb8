#pragma once
// Sending one report to the maker's server: a fresh HTTP client per report, 5 s in all, no
// retries; the answer's body is not looked at.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "app/core/report/reports.h"
#include "base/one_shot_http.h"

namespace morvik::core::report {

// A report that did not reach the server: the client could not be built, the request could not
// be sent, or the answer's status is not 2xx.
using ReportError = OneShotHttpError;

inline constexpr std::chrono::milliseconds kReportTimeout{5000};

// POST "{base}/v1/client-error" (trailing "/" of the base removed) with the report's JSON.
std::expected<void, ReportError> send_client_error(std::string_view base_url,
                                                   const ClientErrorReport& report);
// POST "{base}/v1/feedback".
std::expected<void, ReportError> send_feedback(std::string_view base_url,
                                               const FeedbackReport& report);

}  // namespace morvik::core::report
