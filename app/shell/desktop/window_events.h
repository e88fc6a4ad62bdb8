#pragma once
// What closing the window does: while automatic rebalancing is on and the tray is there to bring
// the window back, it only hides the window; with the switch on and no tray, the user is asked
// first, since closing then stops the automatic runs; otherwise the application ends, once a run
// in progress has ended.

#include <string_view>

#include "app/shell/desktop/desktop_app.h"

namespace morvik::shell {

// The question asked when closing the window would end the automatic runs for want of a tray.
inline constexpr std::string_view kNoTrayCloseQuestion =
    "트레이가 없어 창을 닫으면 자동 리밸런싱도 멈춥니다. 종료할까요?";

// The window-event handler for a close request of window `label`; false keeps the window (the
// framework never destroys it under a running scheduler or a run in progress). While the
// application is already ending, a close changes nothing.
bool on_window_event(DesktopApp& app, std::string_view label);

}  // namespace morvik::shell
