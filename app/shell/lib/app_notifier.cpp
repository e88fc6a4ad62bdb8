#include "app/shell/lib/app_notifier.h"

#include "platform/desktop_notifications.h"

namespace morvik::shell {

std::string_view notify_title(core::NotifyKind kind) {
  switch (kind) {
    case core::NotifyKind::Alert:
      return "Morvik 경보";
    case core::NotifyKind::Reauth:
      return "Morvik 구독 인증 필요";
    case core::NotifyKind::Rebalanced:
      return "Morvik 리밸런싱 완료";
  }
  return "Morvik";
}

std::expected<void, ShellError> AppNotifier::notify(core::NotifyKind kind,
                                                    std::string_view message) {
  auto facility = app_.states().get<platform::DesktopNotifications>();
  if (!facility) return std::unexpected(ShellError::notification("알림 기능이 없음"));
  if (auto shown = facility->show(notify_title(kind), message); !shown)
    return std::unexpected(ShellError::notification(shown.error()));
  return {};
}

}  // namespace morvik::shell
