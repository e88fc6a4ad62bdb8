#include "app/core/report/report_sender.h"

#include <fmt/format.h>

#include "base/http.h"

namespace morvik::core::report {
namespace {

// Answers are not read; a body past this size is refused by the client.
constexpr size_t kAnswerMaxBytes = 1024 * 1024;

std::expected<void, ReportError> post(std::string_view base_url, std::string_view path,
                                      std::string body) {
  auto client = HttpClient::create(
      HttpClientOptions{.timeout = kReportTimeout, .max_body_bytes = kAnswerMaxBytes});
  if (!client)
    return std::unexpected(ReportError{ReportError::Kind::ClientInit, client.error().message});
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  auto response = client->send(HttpRequest{
      .method = HttpMethod::Post,
      .url = fmt::format("{}{}", base_url, path),
      .headers = {{"Content-Type", "application/json"}},
      .body = std::move(body),
  });
  if (!response)
    return std::unexpected(ReportError{ReportError::Kind::Send, response.error().message});
  if (response->status < 200 || response->status > 299)
    return std::unexpected(ReportError{ReportError::Kind::Status, {}, response->status});
  return {};
}

}  // namespace

std::string ReportError::text() const {
  switch (kind) {
    case Kind::ClientInit:
      return fmt::format("HTTP 클라이언트 초기화 실패: {}", detail);
    case Kind::Send:
      return fmt::format("전송 실패: {}", detail);
    case Kind::Status:
      return fmt::format("서버 응답 HTTP {}", status);
  }
  return "전송 실패";
}

std::expected<void, ReportError> send_client_error(std::string_view base_url,
                                                   const ClientErrorReport& report) {
  return post(base_url, "/v1/client-error", report.to_json());
}

std::expected<void, ReportError> send_feedback(std::string_view base_url,
                                               const FeedbackReport& report) {
  return post(base_url, "/v1/feedback", report.to_json());
}

}  // namespace morvik::core::report
