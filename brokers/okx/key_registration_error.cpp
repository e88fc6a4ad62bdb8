#include "brokers/okx/key_registration_error.h"

#include <fmt/format.h>

namespace morvik::brokers::okx {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string KeychainError::text() const {
  return std::visit(
      Overloaded{
          [](const Serialize& e) { return fmt::format("키체인 데이터 직렬화 실패: {}", e.text); },
          [](const Store& e) { return fmt::format("키체인 저장 실패: {}", e.text); },
          [](const Access& e) { return fmt::format("키체인 접근 오류: {}", e.text); },
      },
      value);
}

KeyRegistrationError::KeyRegistrationError(OkxError e)
    : value(std::visit(Overloaded{
                           [](OkxError::Transport& t) -> Value { return Transport{t.error}; },
                           [](OkxError::Http& h) -> Value {
                             return Http{h.status, std::move(h.body)};
                           },
                           [](OkxError::Api& a) -> Value {
                             return Api{std::move(a.code), std::move(a.msg)};
                           },
                           [](OkxError::Format& f) -> Value { return Format{std::move(f.text)}; },
                       },
                       e.value)) {}

std::string KeyRegistrationError::text() const {
  return std::visit(
      Overloaded{
          [](const WithdrawPermission& e) {
            return fmt::format("출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm={})",
                               e.perms);
          },
          [](const NoTradePermission& e) {
            return fmt::format("trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm={})",
                               e.perms);
          },
          [](const Transport& e) { return fmt::format("HTTP 전송 오류: {}", e.error.text()); },
          [](const Http& e) { return fmt::format("거래소 응답 HTTP {}: {}", e.status, e.body); },
          [](const Api& e) { return fmt::format("거래소 API 오류 code={}: {}", e.code, e.msg); },
          [](const Format& e) { return fmt::format("거래소 응답 형식 오류: {}", e.text); },
          [](const Keychain& e) { return fmt::format("키체인 오류: {}", e.error.text()); },
          [](const InvalidInput& e) { return e.text; },
      },
      value);
}

}  // namespace morvik::brokers::okx
