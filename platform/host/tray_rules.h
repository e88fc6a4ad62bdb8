#pragma once
// The decisions of the Windows notification-area icon, as plain functions so that both systems
// test them: the command ids of its menu items, what each callback of the shell about the icon
// asks for, and the icon's pixels in the order a Windows bitmap holds them. The Windows file
// (platform/windows/tray_windows.cpp) holds only the calls.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"

namespace morvik::platform {

// The menu item at `index` of the tray's item list has the command id kTrayFirstCommand + index;
// 0 is what the menu reports when nothing was chosen.
inline constexpr unsigned kTrayFirstCommand = 1;
unsigned tray_menu_command(size_t index);
// The id of the item that `command` stands for; nothing for any other command.
std::optional<std::string> tray_menu_item(const std::vector<TrayMenuItem>& items, unsigned command);

// The window message the shell sends the icon's window for the icon's events (WM_APP + 1), and
// the icon's id within that window.
inline constexpr unsigned kTrayCallbackMessage = 0x8001;
inline constexpr unsigned kTrayIconId = 1;

// The shell's codes in the callbacks about the icon (the values of winuser.h and shellapi.h;
// the Windows file checks them against those headers).
namespace tray_code {
inline constexpr unsigned kContextMenu = 0x007B;    // WM_CONTEXTMENU
inline constexpr unsigned kLeftButtonUp = 0x0202;   // WM_LBUTTONUP
inline constexpr unsigned kRightButtonUp = 0x0205;  // WM_RBUTTONUP
inline constexpr unsigned kSelect = 0x0400;         // NIN_SELECT
inline constexpr unsigned kKeySelect = 0x0401;      // NIN_KEYSELECT
}  // namespace tray_code

// The icon speaks NOTIFYICON_VERSION_4 when the shell took that version, the older form if not.
struct TrayCallback {
  unsigned event = 0;    // a mouse message or NIN_* code
  unsigned icon_id = 0;  // the uID of the icon the callback is about
  // Version 4 only: where the gesture happened, in screen coordinates (for the menu opened by
  // the keyboard too, where the pointer may be anywhere).
  std::optional<std::pair<int, int>> point;
};
// Reads the callback's message parameters: version 4 puts the event in the low word of lparam,
// the icon id in its high word and the position in wparam (x in the low word, y in the high
// one, both signed); the older form has the event in lparam and the id in wparam.
TrayCallback read_tray_callback(uint64_t wparam, int64_t lparam, bool version4);

enum class TrayAction {
  OpenMenu,  // the context gesture: the popup menu opens
  Icon,      // an event for the icon handler (see tray_icon_event)
};
// What a callback asks for. Version 4 reports the context gesture (a right click, or the menu key
// on a focused icon) as WM_CONTEXTMENU after WM_RBUTTONUP; the older form only sends
// WM_RBUTTONUP. Either way the menu opens once per gesture.
TrayAction tray_action(unsigned event, bool version4);
// The icon event of a callback that is not the context gesture: the left button released over
// the icon is the primary release, and so is the icon chosen with the keyboard (Enter or Space on
// the focused icon: NIN_KEYSELECT, or NIN_SELECT); everything else (presses, moves, the other
// NIN_* codes) is Other. A left click of version 4 brings NIN_SELECT after the release: the
// window is shown twice, which changes nothing.
TrayIconEvent tray_icon_event(unsigned event);

// The icon's pixels as a 32-bit top-down Windows bitmap holds them (blue, green, red, alpha);
// nothing when the image is empty or its byte count is not width x height x 4.
std::optional<std::vector<uint8_t>> tray_icon_bgra(const RgbaImage& image);

}  // namespace morvik::platform
