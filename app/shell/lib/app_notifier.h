#pragma once
// The notifier of the desktop program: each run result or alarm becomes one desktop notification,
// titled by its kind, through the application's notification facility.

#include <string_view>

#include "app/core/run_outcome.h"
#include "app/shell/lib/desktop_app.h"
#include "app/shell/notifier.h"

namespace morvik::shell {

// The title of each notification kind.
std::string_view notify_title(core::NotifyKind kind);

class AppNotifier final : public Notifier {
 public:
  explicit AppNotifier(DesktopApp& app) : app_(app) {}
  // Notification with the facility's text when it cannot be shown (or no facility is there).
  std::expected<void, ShellError> notify(core::NotifyKind kind, std::string_view message) override;

 private:
  DesktopApp& app_;
};

}  // namespace morvik::shell
