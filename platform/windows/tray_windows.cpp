// Placeholder until the notification-area icon is built: creating it fails.

#include "platform/windows/tray_windows.h"

namespace morvik::platform {

std::expected<std::unique_ptr<WindowsTray>, std::string> WindowsTray::create(
    const TraySpec&, std::function<void(std::string_view)>, std::function<void(TrayIconEvent)>) {
  return std::unexpected("알림 영역 아이콘을 만들 수 없음");
}

}  // namespace morvik::platform
