// Desktop notifications on Windows: a balloon (NIF_INFO) on the program's notification-area icon,
// which Windows 10 and 11 show as a toast notification. Without the icon there is nothing to show
// it on, and showing fails, as it does on Linux without a notification daemon.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <shellapi.h>

#include <cstring>

#include "platform/desktop_notifications.h"
#include "platform/host/notify_text.h"
#include "platform/windows/tray_windows.h"

namespace morvik::platform {

static_assert(kBalloonTitleUnits == sizeof(NOTIFYICONDATAW::szInfoTitle) / sizeof(WCHAR));
static_assert(kBalloonTextUnits == sizeof(NOTIFYICONDATAW::szInfo) / sizeof(WCHAR));

namespace {

void copy_field(WCHAR* field, const std::u16string& text) {
  std::memcpy(field, text.data(), text.size() * sizeof(WCHAR));
  field[text.size()] = L'\0';
}

class BalloonNotifications final : public DesktopNotifications {
 public:
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_NONE;
    copy_field(data.szInfoTitle, utf16_for_field(title, kBalloonTitleUnits));
    copy_field(data.szInfo, balloon_text(body));
    bool accepted = false;
    const bool icon = with_shown_tray_icon([&](void* window, unsigned id) {
      data.hWnd = static_cast<HWND>(window);
      data.uID = id;
      accepted = ::Shell_NotifyIconW(NIM_MODIFY, &data);
    });
    if (!icon) return std::unexpected("알림을 띄울 알림 영역 아이콘이 없음");
    if (!accepted) return std::unexpected("Windows 알림 영역이 알림을 받지 않음");
    return {};
  }
};

}  // namespace

std::unique_ptr<DesktopNotifications> make_desktop_notifications(std::string_view) {
  return std::make_unique<BalloonNotifications>();
}

}  // namespace morvik::platform
