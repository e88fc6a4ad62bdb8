#pragma once
// The shell's presence outside the page: the tray icon with its two-item menu ("open", "quit"),
// and bringing the main window back to the front.

#include <expected>
#include <string>
#include <string_view>

#include "app/shell/lib/desktop_app.h"

namespace morvik::shell {

inline constexpr std::string_view kTrayOpenId = "open";
inline constexpr std::string_view kTrayQuitId = "quit";

// What the desktops' tray code says when there is no notification area to show the icon in (a
// server, a virtual display), and the line the start-up logs then, as information.
inline constexpr std::string_view kNoNotificationArea = "알림 영역이 없음";
inline constexpr std::string_view kNoTrayLine =
    "알림 영역이 없어 트레이 아이콘 없이 실행합니다(창과 기능은 그대로 쓸 수 있습니다)";

// Builds the tray: tooltip "Morvik", the default window icon, the items "Morvik 열기" and "종료",
// and sets the application's tray handlers. Fails with the framework's text.
std::expected<void, std::string> build_tray(DesktopApp& app);

// Shows the window "main", restores it from the minimised state and gives it the focus, each step
// whatever the previous one did. No window, no action.
void show_main_window(DesktopApp& app);

// "open" shows the main window; "quit" ends the application with exit code 0; other ids are
// ignored.
void on_tray_menu_event(DesktopApp& app, std::string_view item_id);

// A release of the primary button over the icon shows the main window; every other event is
// ignored.
void on_tray_icon_event(DesktopApp& app, platform::TrayIconEvent event);

}  // namespace morvik::shell
