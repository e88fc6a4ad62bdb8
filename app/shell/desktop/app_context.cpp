#include "app/shell/desktop/app_context.h"

#include <algorithm>
#include <cmath>

#include "app/shell/desktop/page_scripts.h"
#include "base/http.h"

namespace morvik::shell {

namespace {

constexpr int kIconSize = 32;

struct Rgb {
  double r, g, b;
};

Rgb mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Distance from (px, py) to the segment (ax, ay)-(bx, by).
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax;
  const double dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

platform::RgbaImage default_window_icon() {
  // A rounded square with the product's 135° gradient (#2563eb, #4d8eff, #4edea3) and a white M.
  const Rgb c0{0x25, 0x63, 0xeb};
  const Rgb c1{0x4d, 0x8e, 0xff};
  const Rgb c2{0x4e, 0xde, 0xa3};
  platform::RgbaImage image{kIconSize, kIconSize, std::vector<uint8_t>(kIconSize * kIconSize * 4)};
  const double radius = 8.5;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double px = x + 0.5;
      const double py = y + 0.5;
      // Coverage of the rounded square, softened over one pixel at its edge.
      const double qx = std::max(std::abs(px - 16.0) - (16.0 - radius), 0.0);
      const double qy = std::max(std::abs(py - 16.0) - (16.0 - radius), 0.0);
      const double outside = std::hypot(qx, qy) - radius;
      const double alpha = std::clamp(0.5 - outside, 0.0, 1.0);
      const double t = (px + py) / (2.0 * kIconSize);
      Rgb color = t < 0.6 ? mix(c0, c1, t / 0.6) : mix(c1, c2, (t - 0.6) / 0.4);
      const double stroke = std::min(
          {segment_distance(px, py, 9, 23, 9, 9), segment_distance(px, py, 9, 9, 16, 18),
           segment_distance(px, py, 16, 18, 23, 9), segment_distance(px, py, 23, 9, 23, 23)});
      const double ink = std::clamp(2.1 - stroke, 0.0, 1.0);
      color = mix(color, Rgb{255, 255, 255}, ink);
      uint8_t* p = &image.rgba[(static_cast<size_t>(y) * kIconSize + x) * 4];
      p[0] = static_cast<uint8_t>(std::lround(color.r));
      p[1] = static_cast<uint8_t>(std::lround(color.g));
      p[2] = static_cast<uint8_t>(std::lround(color.b));
      p[3] = static_cast<uint8_t>(std::lround(alpha * 255));
    }
  }
  return image;
}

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
