#pragma once
// The desktop's notification facility: shows one notification with a title and a plain-text
// body. libnotify (the freedesktop notification daemon) on Linux; an interface, so tests record
// what would be shown.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace morvik::platform {

class DesktopNotifications {
 public:
  virtual ~DesktopNotifications() = default;
  // Shows the notification. `body` is plain text: any mark-up characters in it are shown as they
  // are. Fails with the facility's text (no daemon, refused). Safe to call from any thread.
  virtual std::expected<void, std::string> show(std::string_view title, std::string_view body) = 0;
};

// The platform's facility, naming the program `app_name` to the daemon. Each platform's
// implementation file defines it.
std::unique_ptr<DesktopNotifications> make_desktop_notifications(std::string_view app_name);

}  // namespace morvik::platform
