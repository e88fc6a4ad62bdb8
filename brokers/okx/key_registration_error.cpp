/*
 * Turns key registration errors into text by visiting the variant each one holds; a keychain error
 * is nested, so its own text is built first and then prefixed.
 */
#include "brokers/okx/key_registration_error.h"

#include <fmt/format.h>

namespace morvik::brokers::okx {

std::string KeychainError::text() const {
  // No lambda here is a catch-all, so a new alternative of `value` does not compile until it gets
  // its own wording.
  return std::visit(
      Overloaded{
          [](const Serialize& e) { return fmt::format("키체인 데이터 직렬화 실패: {}", e.text); },
          [](const Store& e) { return fmt::format("키체인 저장 실패: {}", e.text); },
          [](const Access& e) { return fmt::format("키체인 접근 오류: {}", e.text); },
      },
      value);
}

// A Keychain error holding a Store with text "x" gives "키체인 오류: 키체인 저장 실패: x". InvalidInput gets
// no prefix, so its text must already read as a whole message.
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
          [](const Transport& e) { return exchange_text(e); },
          [](const Http& e) { return exchange_text(e); },
          [](const Api& e) { return exchange_text(e); },
          [](const Format& e) { return exchange_text(e); },
          [](const Keychain& e) { return fmt::format("키체인 오류: {}", e.error.text()); },
          [](const InvalidInput& e) { return e.text; },
      },
      value);
}

}  // namespace morvik::brokers::okx
