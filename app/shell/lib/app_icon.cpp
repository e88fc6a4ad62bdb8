// The default window icon, drawn in code. A file of its own with no other dependency, so that the
// Windows build can also write it into the program's icon resource (cmake/write_icon.cpp).

#include <algorithm>
#include <cmath>

#include "app/shell/lib/app_context.h"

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

platform::RgbaImage app_icon(int size) {
  // A rounded square with the product's 135° gradient (#2563eb, #4d8eff, #4edea3) and a white M,
  // drawn on a grid of 32 units whatever the size; the edges are softened over one pixel.
  const Rgb c0{0x25, 0x63, 0xeb};
  const Rgb c1{0x4d, 0x8e, 0xff};
  const Rgb c2{0x4e, 0xde, 0xa3};
  if (size <= 0) return {};
  const auto n = static_cast<size_t>(size);
  platform::RgbaImage image{size, size, std::vector<uint8_t>(n * n * 4)};
  const double unit = static_cast<double>(kIconSize) / size;  // grid units per pixel
  const double radius = 8.5;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double px = (x + 0.5) * unit;
      const double py = (y + 0.5) * unit;
      // Coverage of the rounded square.
      const double qx = std::max(std::abs(px - 16.0) - (16.0 - radius), 0.0);
      const double qy = std::max(std::abs(py - 16.0) - (16.0 - radius), 0.0);
      const double outside = std::hypot(qx, qy) - radius;
      const double alpha = std::clamp(0.5 - outside / unit, 0.0, 1.0);
      const double t = (px + py) / (2.0 * kIconSize);
      Rgb color = t < 0.6 ? mix(c0, c1, t / 0.6) : mix(c1, c2, (t - 0.6) / 0.4);
      const double stroke = std::min(
          {segment_distance(px, py, 9, 23, 9, 9), segment_distance(px, py, 9, 9, 16, 18),
           segment_distance(px, py, 16, 18, 23, 9), segment_distance(px, py, 23, 9, 23, 23)});
      const double ink = std::clamp(0.5 + (1.6 - stroke) / unit, 0.0, 1.0);
      color = mix(color, Rgb{255, 255, 255}, ink);
      uint8_t* p = &image.rgba[(static_cast<size_t>(y) * n + x) * 4];
      p[0] = static_cast<uint8_t>(std::lround(color.r));
      p[1] = static_cast<uint8_t>(std::lround(color.g));
      p[2] = static_cast<uint8_t>(std::lround(color.b));
      p[3] = static_cast<uint8_t>(std::lround(alpha * 255));
    }
  }
  return image;
}

platform::RgbaImage default_window_icon() { return app_icon(kIconSize); }

}  // namespace morvik::shell
