#pragma once
// How run results and alarms reach the desktop: one operation, a notification of a kind (which
// decides its title) with a message as its body. The program's notifier shows it through the
// desktop's notification service; tests record what was shown (app/shell/testing).

#include <expected>
#include <string_view>

#include "app/core/run_outcome.h"
#include "app/shell/shell_error.h"

namespace morvik::shell {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification. Failure: ShellError::Notification with the facility's text; callers
  // only log it. Called from the main thread and the scheduler thread, possibly at once.
  virtual std::expected<void, ShellError> notify(core::NotifyKind kind,
                                                 std::string_view message) = 0;
};

}  // namespace morvik::shell
