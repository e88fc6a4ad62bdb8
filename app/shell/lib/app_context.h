#pragma once
// The application context: the configuration compiled into the program (identity, version, the
// one window and its page, the page's security settings, the self-update configuration), the
// embedded front end, the default window icon, the page scripts and the command access table of
// the page. Built once at start-up, on a thread of its own, before the framework is built; nothing
// in it changes afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/lib/access_table.h"
#include "app/shell/lib/frontend.h"
#include "platform/desktop.h"
#include "platform/update/self_update.h"
#include "platform/update/semver.h"

namespace morvik::shell {

inline constexpr std::string_view PRODUCT_NAME = "Morvik";
inline constexpr std::string_view APP_VERSION = "0.3.7";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// Names the application data folder.
inline constexpr std::string_view APP_IDENTIFIER = "app.morvik.desktop";
inline constexpr std::string_view UPDATER_ENDPOINT_PATH = "/dl/app/{{target}}-{{arch}}/latest.json";
inline constexpr std::string_view UPDATER_WINDOWS_INSTALL_MODE = "passive";
// The app's own URL scheme, from which the window's pages are served.
inline constexpr std::string_view APP_SCHEME = "morvik";

struct PackageInfo {
  std::string product_name;
  platform::SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the build package's name
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // file of the embedded front end the window opens
  int width = 0;
  int height = 0;
  int min_width = 0;  // below these the page's narrowest layout no longer holds
  int min_height = 0;
  bool maximized = false;
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;  // none
  bool global_interface = true;                        // the page's global invoke object
};

struct AppContext {
  PackageInfo package;
  std::string identifier;
  WindowConfig window;
  SecurityConfig security;
  FrontendTable frontend;
  platform::RgbaImage default_window_icon;
  // The page's interfaces, in the order they run: core, autostart, notification, self-update.
  std::vector<std::string> page_scripts;
  AccessTable access;
  platform::UpdaterConfig updater;
};

// Builds the context from the front-end table and the two deployment values it needs: the
// maker's web root (the update endpoint's host) and the updater's public key. Fails only for a
// version text that is not a semantic version.
std::expected<AppContext, std::string> generated_context_builder(FrontendTable frontend,
                                                                 std::string_view maker_site_url,
                                                                 std::string updater_public_key);

// The 32 x 32 RGBA default window icon (the tray's image).
platform::RgbaImage default_window_icon();
// The same picture drawn at `size` x `size` pixels (the sizes of the Windows program's icon).
platform::RgbaImage app_icon(int size);

}  // namespace morvik::shell
