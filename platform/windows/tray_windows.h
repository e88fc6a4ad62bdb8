#pragma once
// The Windows program's notification-area icon: Shell_NotifyIconW on a hidden window of its own,
// with the menu on a right click and the icon event on a left click. The balloon notifications
// of the desktop notification facility are shown on this icon, so without one they fail.
//
// Threads: create() and the destructor run on the main loop's thread; the handlers are called on
// it. shown() may be called from any thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace morvik::platform {

class WindowsTray {
 public:
  virtual ~WindowsTray() = default;  // removes the icon
  // Whether the icon is in the notification area now.
  virtual bool shown() const = 0;

  // Adds the icon described by `spec`. Fails, with a Korean sentence, when the shell refuses it.
  static std::expected<std::unique_ptr<WindowsTray>, std::string> create(
      const TraySpec& spec, std::function<void(std::string_view item_id)> on_menu,
      std::function<void(TrayIconEvent)> on_icon);
};

// Runs `use` with the shell's identity of the icon that is shown now (its window, an HWND, and
// its id), while that icon cannot be removed; the balloon notifications are shown on it. False,
// without calling `use`, when no icon is shown. Any thread.
bool with_shown_tray_icon(const std::function<void(void* window, unsigned icon_id)>& use);

}  // namespace morvik::platform
