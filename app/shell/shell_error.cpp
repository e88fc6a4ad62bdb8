#include "app/shell/shell_error.h"

#include <fmt/format.h>

#include "base/json.h"

namespace morvik::shell {

std::string ShellError::text() const {
  switch (kind) {
    case Kind::Core:
      return fmt::format("코어 오류: {}", detail);
    case Kind::LockPoisoned:
      return "코어 잠금 실패(상태 경합)";
    case Kind::Notification:
      return fmt::format("알림 전송 실패: {}", detail);
    case Kind::Autostart:
      return fmt::format("자동실행 설정 실패: {}", detail);
    case Kind::Init:
      return fmt::format("셸 초기화 실패: {}", detail);
    case Kind::Settings:
      return fmt::format("셸 설정 저장/조회 오류: {}", detail);
    case Kind::Key:
      return fmt::format("키 등록/폐기 오류: {}", detail);
    case Kind::PublicIp:
      return fmt::format("공인 IP 확인 실패: {}", detail);
    case Kind::Feedback:
      return fmt::format("문의/버그 신고 전송 실패: {}", detail);
    case Kind::Unconfigured:
      return fmt::format("설정이 완료되지 않음 — {}", detail);
  }
  return detail;
}

std::string ShellError::debug() const {
  static constexpr const char* kNames[] = {"Core",     "LockPoisoned", "Notification", "Autostart",
                                           "Init",     "Settings",     "Key",          "PublicIp",
                                           "Feedback", "Unconfigured"};
  const char* name = kNames[static_cast<int>(kind)];
  if (kind == Kind::LockPoisoned) return name;
  return fmt::format("{}({})", name,
                     Json(detail).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string ShellError::reply_json() const {
  return Json(text()).dump(-1, ' ', false, Json::error_handler_t::replace);
}

ShellError shell_error_from_core(const core::CoreError& error) {
  return ShellError::core(error.text());
}

ShellError shell_error_from_key(const brokers::okx::KeyRegistrationError& error) {
  return ShellError::key(error.text());
}

ShellError keychain_entry_error(const platform::CredentialStoreError& error) {
  return ShellError::settings(fmt::format("키체인 진입 실패: {}", error.text()));
}

}  // namespace morvik::shell
