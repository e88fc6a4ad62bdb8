#include "app/core/report/report_sender.h"

#include <fmt/format.h>

namespace morvik::core::report {
namespace {

// Answers are not read: the status alone decides, whatever the size of the body (the client stops
// reading at this cap).
constexpr size_t kAnswerMaxBytes = 1024 * 1024;

std::expected<void, ReportError> post(std::string_view base_url, std::string_view path,
                                      std::string body) {
  auto response =
      send_one_shot(HttpClientOptions{.timeout = kReportTimeout, .max_body_bytes = kAnswerMaxBytes},
                    HttpRequest{
                        .method = HttpMethod::Post,
                        .url = fmt::format("{}{}", without_trailing_slashes(base_url), path),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = std::move(body),
                    });
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace

std::expected<void, ReportError> send_client_error(std::string_view base_url,
                                                   const ClientErrorReport& report) {
  return post(base_url, "/v1/client-error", report.to_json());
}

std::expected<void, ReportError> send_feedback(std::string_view base_url,
                                               const FeedbackReport& report) {
  return post(base_url, "/v1/feedback", report.to_json());
}

}  // namespace morvik::core::report
