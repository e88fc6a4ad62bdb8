// Desktop notifications on Windows are toast notifications, which this build does not have: each
// one fails with a sentence that says so.

#include "platform/desktop_notifications.h"

namespace morvik::platform {

namespace {

class UnavailableNotifications final : public DesktopNotifications {
 public:
  std::expected<void, std::string> show(std::string_view, std::string_view) override {
    return std::unexpected("이 Windows 빌드에는 알림 기능이 없어 알림을 띄울 수 없음");
  }
};

}  // namespace

std::unique_ptr<DesktopNotifications> make_desktop_notifications(std::string_view) {
  return std::make_unique<UnavailableNotifications>();
}

}  // namespace morvik::platform
