#include "app/shell/lib/window_events.h"

#include "app/shell/scheduler/scheduler_shared.h"
#include "base/log.h"

namespace morvik::shell {

bool on_window_event(DesktopApp& app, const SchedulerShared* scheduler, std::string_view label) {
  // The window stays while the application ends: it shows the run that is being waited for.
  if (app.exiting()) return false;
  if (scheduler && scheduler->auto_rebalance.load()) {
    if (app.desktop().tray_available()) {
      if (platform::DesktopWindow* window = app.desktop().window(label)) window->hide();
      return false;
    }
    // Without a tray a hidden window could never come back: closing ends the automatic runs.
    if (!app.desktop().confirm(kNoTrayCloseQuestion)) return false;
  }
  app.exit(0);
  return false;
}

bool on_end_session(DesktopApp& app) {
  logger("morvik_shell")->info("시스템의 종료 요청");
  app.exit(0, kEndSessionWait);
  return false;
}

}  // namespace morvik::shell
