// Desktop notifications through libnotify: the freedesktop notification daemon on the session bus.
// libnotify keeps process-wide state, so every call goes through one mutex.

#include <libnotify/notify.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/desktop_notifications.h"

namespace morvik::platform {

namespace {

std::mutex& notify_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Whether the daemon reads the body as mark-up ("body-markup" among its capabilities).
bool daemon_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    if (c->data && std::string_view(static_cast<const char*>(c->data)) == "body-markup")
      markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

class LibnotifyNotifications final : public DesktopNotifications {
 public:
  explicit LibnotifyNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

  std::expected<void, std::string> show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(notify_mutex());
    if (!notify_is_initted() && !notify_init(app_name_.c_str()))
      return std::unexpected("알림 서비스를 초기화할 수 없음");
    const std::string summary(title);
    std::string text(body);
    // A daemon that reads mark-up would take "<b>" or "&amp;" in an exchange's or a server's
    // text as formatting; escaped, it shows the characters as they are.
    if (daemon_reads_markup()) {
      gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
      text = escaped;
      g_free(escaped);
    }
    NotifyNotification* notification =
        notify_notification_new(summary.c_str(), text.c_str(), nullptr);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
      std::string message = error && error->message ? error->message : "알 수 없는 오류";
      g_clear_error(&error);
      return std::unexpected(message);
    }
    return {};
  }

 private:
  std::string app_name_;
};

}  // namespace

std::unique_ptr<DesktopNotifications> make_desktop_notifications(std::string_view app_name) {
  return std::make_unique<LibnotifyNotifications>(std::string(app_name));
}

}  // namespace morvik::platform
