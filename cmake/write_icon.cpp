// Writes the program's default window icon (app/shell/lib/app_icon.cpp) as a Windows .ico
// file, for the icon resource of morvik.exe. Built and run on the build machine.
//
// Usage: write_icon OUTPUT.ico

#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/shell/lib/app_context.h"

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(v & 0xff);
  out.push_back((v >> 8) & 0xff);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_icon OUTPUT.ico\n");
    return 2;
  }
  const morvik::platform::RgbaImage image = morvik::shell::default_window_icon();
  const auto w = static_cast<uint32_t>(image.width);
  const auto h = static_cast<uint32_t>(image.height);
  const uint32_t mask_row = ((w + 31) / 32) * 4;
  const uint32_t image_bytes = 40 + w * h * 4 + mask_row * h;

  std::vector<uint8_t> out;
  put16(out, 0);  // the icon directory: one 32-bit image
  put16(out, 1);
  put16(out, 1);
  out.push_back(static_cast<uint8_t>(w));
  out.push_back(static_cast<uint8_t>(h));
  out.push_back(0);
  out.push_back(0);
  put16(out, 1);
  put16(out, 32);
  put32(out, image_bytes);
  put32(out, 6 + 16);
  put32(out, 40);  // the bitmap header: twice the height, for the pixels and the mask
  put32(out, w);
  put32(out, h * 2);
  put16(out, 1);
  put16(out, 32);
  for (int i = 0; i < 6; ++i) put32(out, 0);
  for (uint32_t row = h; row-- > 0;) {  // bottom row first, BGRA
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &image.rgba[(row * w + x) * 4];
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  out.insert(out.end(), mask_row * h, 0);  // the alpha channel decides; the mask is empty

  std::FILE* file = std::fopen(argv[1], "wb");
  if (!file || std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fclose(file)) {
    std::fprintf(stderr, "write_icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
