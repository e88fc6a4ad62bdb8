#pragma once
// The one error of the desktop shell. Every command body returns its result or a ShellError, and
// a failed command answers the page with the error's display text alone: a Korean sentence the
// page shows, keys on ("설정이 완료되지 않음") or reports back. The texts are fixed.

#include <string>
#include <string_view>

#include "app/core/core_error.h"
#include "brokers/okx/key_registration_error.h"
#include "platform/credential_store.h"

namespace morvik::shell {

struct ShellError {
  // Declaration order is the order of the display texts below.
  enum class Kind {
    Core,          // "코어 오류: {}"
    LockPoisoned,  // "코어 잠금 실패(상태 경합)" (carries nothing)
    Notification,  // "알림 전송 실패: {}" (the notifier's failure; callers only log it)
    Autostart,     // "자동실행 설정 실패: {}"
    Init,          // "셸 초기화 실패: {}"
    Settings,      // "셸 설정 저장/조회 오류: {}"
    Key,           // "키 등록/폐기 오류: {}"
    PublicIp,      // "공인 IP 확인 실패: {}"
    Feedback,      // "문의/버그 신고 전송 실패: {}"
    Unconfigured,  // "설정이 완료되지 않음 — {}"
  };

  Kind kind = Kind::Core;
  std::string
      detail;  // the carried text, already formatted by its producer; empty for LockPoisoned

  static ShellError core(std::string d) { return {Kind::Core, std::move(d)}; }
  static ShellError lock_poisoned() { return {Kind::LockPoisoned, {}}; }
  static ShellError notification(std::string d) { return {Kind::Notification, std::move(d)}; }
  static ShellError autostart(std::string d) { return {Kind::Autostart, std::move(d)}; }
  static ShellError init(std::string d) { return {Kind::Init, std::move(d)}; }
  static ShellError settings(std::string d) { return {Kind::Settings, std::move(d)}; }
  static ShellError key(std::string d) { return {Kind::Key, std::move(d)}; }
  static ShellError public_ip(std::string d) { return {Kind::PublicIp, std::move(d)}; }
  static ShellError feedback(std::string d) { return {Kind::Feedback, std::move(d)}; }
  static ShellError unconfigured(std::string d) { return {Kind::Unconfigured, std::move(d)}; }

  // The display text: the variant's prefix and the carried text unchanged.
  std::string text() const;
  // The variant's name and its carried text ("Settings(\"...\")"), for the framework's log.
  std::string debug() const;
  // The page's answer to a failed command: the display text as one JSON string.
  std::string reply_json() const;

  friend bool operator==(const ShellError&, const ShellError&) = default;
};

// The two fixed texts of Unconfigured.
inline constexpr std::string_view kUnconfiguredRun =
    "서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다";
// The curve's, before a sign-in: the user has nothing to set but the subscription.
inline constexpr std::string_view kUnconfiguredCurve = "구독 인증 후 곡선을 볼 수 있습니다.";

// Core with the core error's display text.
ShellError shell_error_from_core(const core::CoreError& error);
// Key with the key-registration error's display text.
ShellError shell_error_from_key(const brokers::okx::KeyRegistrationError& error);
// Settings with "키체인 진입 실패: {}": a credential-store entry that cannot be opened.
ShellError keychain_entry_error(const platform::CredentialStoreError& error);

}  // namespace morvik::shell
