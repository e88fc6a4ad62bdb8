#include "brokers/okx/errors.h"

#include <fmt/format.h>

#include "base/reply_text.h"

namespace morvik::brokers::okx {

namespace {

// An HTTP failure's text: the lead and the status, then what the body says in words (an HTML
// page of the exchange's front reduced to its text, the exchange's JSON record to its message and
// code, which keeps a code such as 50110 in the text); an answer with nothing readable says so
// rather than leave the colon with nothing after it.
std::string http_failure_text(std::string_view lead, const HttpFailure& e) {
  std::string reason = readable_reply_body(e.body);
  // A page titled "503 Service Unavailable" need not say its status twice.
  const std::string status = std::to_string(e.status) + " ";
  if (reason.starts_with(status) && reason.size() > status.size()) reason.erase(0, status.size());
  if (reason.empty()) return fmt::format("{} {} (거래소가 이유를 보내지 않음)", lead, e.status);
  return fmt::format("{} {}: {}", lead, e.status, reason);
}

}  // namespace

std::string TransportError::text() const { return fmt::format("HTTP 전송 실패: {}", message); }

std::string exchange_text(const TransportFailure& e) {
  return fmt::format("HTTP 전송 오류: {}", e.error.text());
}
std::string exchange_text(const HttpFailure& e) { return http_failure_text("거래소 응답 HTTP", e); }
std::string exchange_text(const ApiFailure& e) {
  return fmt::format("거래소 API 오류 code={}: {}", e.code, e.msg);
}
std::string exchange_text(const FormatFailure& e) {
  return fmt::format("거래소 응답 형식 오류: {}", e.text);
}

std::string OkxError::text() const {
  return std::visit([](const auto& e) { return exchange_text(e); }, value);
}

std::string BrokerError::text() const {
  return std::visit(
      Overloaded{
          [](const FillReadback& e) { return fmt::format("브로커 체결 되읽기 실패: {}", e.text); },
          [](const Transport& e) { return fmt::format("브로커 전송 오류: {}", e.error.text()); },
          [](const Http& e) { return http_failure_text("브로커 HTTP 오류", e); },
          [](const Api& e) { return fmt::format("브로커 API 오류 code={}: {}", e.code, e.msg); },
          [](const Format& e) { return fmt::format("브로커 응답 형식 오류: {}", e.text); },
          [](const NotSubmitted& e) {
            return fmt::format("주문 준비 실패(주문 미접수): {}", e.text);
          },
          [](const AllRejected& e) { return fmt::format("주문 전부 거부(접수 0건): {}", e.text); },
      },
      value);
}

}  // namespace morvik::brokers::okx
