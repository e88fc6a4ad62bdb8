#include "app/shell/shell_error.h"

#include <fmt/format.h>

#include "base/json.h"

namespace morvik::shell {

namespace {

// Each kind's name (for debug) and the text before its detail, in the order of the enum. The kind
// that carries nothing shows its text alone.
struct KindRow {
  ShellError::Kind kind;
  const char* name;
  const char* text;
};
constexpr KindRow kKinds[] = {
    {ShellError::Kind::Core, "Core", "코어 오류: "},
    {ShellError::Kind::LockPoisoned, "LockPoisoned", "코어 잠금 실패(상태 경합)"},
    {ShellError::Kind::Notification, "Notification", "알림 전송 실패: "},
    {ShellError::Kind::Autostart, "Autostart", "자동실행 설정 실패: "},
    {ShellError::Kind::Init, "Init", "셸 초기화 실패: "},
    {ShellError::Kind::Settings, "Settings", "셸 설정 저장/조회 오류: "},
    {ShellError::Kind::Key, "Key", "키 등록/폐기 오류: "},
    {ShellError::Kind::PublicIp, "PublicIp", "공인 IP 확인 실패: "},
    {ShellError::Kind::Feedback, "Feedback", "문의/버그 신고 전송 실패: "},
    {ShellError::Kind::Unconfigured, "Unconfigured", "설정이 완료되지 않음 — "},
};

const KindRow* row_of(ShellError::Kind kind) {
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

}  // namespace

std::string ShellError::text() const {
  const KindRow* row = row_of(kind);
  if (!row) return detail;
  if (kind == Kind::LockPoisoned) return row->text;
  return row->text + detail;
}

std::string ShellError::debug() const {
  const KindRow* row = row_of(kind);
  const char* name = row ? row->name : "Unknown";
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
