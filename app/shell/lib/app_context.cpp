#include "app/shell/lib/app_context.h"

#include "app/shell/lib/page_scripts.h"
#include "base/http.h"

namespace morvik::shell {

std::expected<AppContext, std::string> generated_context_builder(FrontendTable frontend,
                                                                 std::string_view maker_site_url,
                                                                 std::string updater_public_key) {
  auto version = platform::parse_semver(APP_VERSION);
  if (!version) return std::unexpected("앱 버전이 유의적 버전이 아님: " + std::string(APP_VERSION));
  AppContext context{
      .package = {.product_name = std::string(PRODUCT_NAME),
                  .version = std::move(*version),
                  .authors = "",
                  .description =
                      "창·IPC·알림·시스템 시작만 맡고 업무 로직은 두지 않는 데스크톱 셸 — "
                      "업무 로직은 코어(app/core)가 맡는다",
                  .crate_name = "morvik-shell"},
      .identifier = std::string(APP_IDENTIFIER),
      .window = {.label = std::string(MAIN_WINDOW_LABEL),
                 .title = "Morvik",
                 .page = "index.html",
                 .width = 980,
                 .height = 680,
                 .min_width = 720,
                 .min_height = 560,
                 .maximized = true},
      .security = {},
      .frontend = std::move(frontend),
      .default_window_icon = default_window_icon(),
      .page_scripts = page_interface_scripts(),
      .access = AccessTable::expand(main_window_grant()),
      .updater = {.endpoints = {std::string(without_trailing_slashes(maker_site_url)) +
                                std::string(UPDATER_ENDPOINT_PATH)},
                  .public_key = std::move(updater_public_key),
                  .windows_install_mode = std::string(UPDATER_WINDOWS_INSTALL_MODE)},
  };
  return context;
}

}  // namespace morvik::shell
