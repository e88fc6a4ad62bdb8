#pragma once
// What closing the window does: while automatic rebalancing is on and the tray is there to bring
// the window back, it only hides the window; otherwise the application ends, once a run in
// progress has ended.

#include <string_view>

#include "app/shell/desktop/desktop_app.h"

namespace morvik::shell {

// The window-event handler for a close request of window `label`; false keeps the window (the
// framework never destroys it under a running scheduler or a run in progress).
bool on_window_event(DesktopApp& app, std::string_view label);

}  // namespace morvik::shell
