#include "app/shell/lib/tray.h"

namespace morvik::shell {

std::expected<void, std::string> build_tray(DesktopApp& app) {
  app.on_tray_menu = on_tray_menu_event;
  app.on_tray_icon = on_tray_icon_event;
  const platform::RgbaImage& icon = app.context().default_window_icon;
  return app.desktop().build_tray(platform::TraySpec{
      .id = "morvik",
      .tooltip = std::string(PRODUCT_NAME),
      .icon = icon.rgba.empty() ? std::nullopt : std::optional<platform::RgbaImage>(icon),
      .items = {{std::string(kTrayOpenId), "Morvik 열기"}, {std::string(kTrayQuitId), "종료"}},
  });
}

void show_main_window(DesktopApp& app) {
  platform::DesktopWindow* window = app.desktop().window(MAIN_WINDOW_LABEL);
  if (!window) return;
  window->show();
  window->unminimize();
  window->focus();
}

void on_tray_menu_event(DesktopApp& app, std::string_view item_id) {
  if (item_id == kTrayOpenId) {
    show_main_window(app);
  } else if (item_id == kTrayQuitId) {
    app.exit(0);
  }
}

void on_tray_icon_event(DesktopApp& app, platform::TrayIconEvent event) {
  if (event == platform::TrayIconEvent::PrimaryRelease) show_main_window(app);
}

}  // namespace morvik::shell
