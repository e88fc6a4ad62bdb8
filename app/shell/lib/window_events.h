#pragma once
// What closing the window and the system's request to end do. Closing only hides the window while
// automatic rebalancing is on and a tray is there to bring it back; with the switch on and no
// tray, the user is asked first, since closing then stops the automatic runs; otherwise the
// application ends, once a run in progress has ended. The system's request to end (log-off,
// shutdown, a termination signal) is a quit whose wait for the run is bounded.

#include <chrono>
#include <string_view>

#include "app/shell/lib/desktop_app.h"

namespace morvik::shell {

struct SchedulerShared;

// How long the system's request to end waits for a run in progress: less than a log-off grants.
inline constexpr std::chrono::seconds kEndSessionWait{25};

// The question asked when closing the window would end the automatic runs for want of a tray.
inline constexpr std::string_view kNoTrayCloseQuestion =
    "트레이가 없어 창을 닫으면 자동 리밸런싱도 멈춥니다. 종료할까요?";

// The window-event handler for a close request of window `label`, with the scheduler's state whose
// switch it reads (none before set-up); false keeps the window (the framework never destroys it
// under a running scheduler or a run in progress). While the application is already ending, a
// close changes nothing.
bool on_window_event(DesktopApp& app, const SchedulerShared* scheduler, std::string_view label);

// The handler of the system's request to end: the application ends once the run in progress has
// ended, waiting at most kEndSessionWait. Always false: the application ends itself.
bool on_end_session(DesktopApp& app);

}  // namespace morvik::shell
