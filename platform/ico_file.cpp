/*
 * Builds the icon as one growing buffer: the directory, a 16-byte entry per image, then the
 * bitmaps in the same order. The entries carry offsets computed before any bitmap is written, so
 * image_bytes must equal exactly what the last loop appends. All images are checked first, so a
 * refusal leaves no partial file.
 */
#include "platform/ico_file.h"

namespace morvik::platform {

namespace {

// Low byte first: 0x1234 is written as 34 12.
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(v & 0xff);
  out.push_back((v >> 8) & 0xff);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// One bit per pixel, rounded up to whole 32-bit words: width 20 gives 4 bytes, 48 gives 8.
uint32_t mask_row_bytes(uint32_t width) { return (width + 31) / 32 * 4; }

uint32_t image_bytes(const RgbaImage& image) {
  const auto w = static_cast<uint32_t>(image.width);
  const auto h = static_cast<uint32_t>(image.height);
  // For 16 x 16: 40 + 1024 + 64 = 1128 bytes. The limit of 256 pixels a side keeps this far from
  // overflowing.
  return 40 + w * h * 4 + mask_row_bytes(w) * h;
}

}  // namespace

std::optional<std::vector<uint8_t>> ico_file(const std::vector<RgbaImage>& images) {
  if (images.empty() || images.size() > 0xffff) return std::nullopt;
  for (const RgbaImage& image : images) {
    if (image.width <= 0 || image.width > 256 || image.height != image.width) return std::nullopt;
    if (image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4)
      return std::nullopt;
  }
  std::vector<uint8_t> out;
  put16(out, 0);  // the icon directory
  put16(out, 1);
  put16(out, static_cast<uint32_t>(images.size()));
  // With two images the first bitmap starts at 6 + 32 = 38.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (const RgbaImage& image : images) {
    out.push_back(static_cast<uint8_t>(image.width & 0xff));  // 256 is written as 0
    out.push_back(static_cast<uint8_t>(image.height & 0xff));
    out.push_back(0);  // no palette
    out.push_back(0);
    put16(out, 1);  // planes
    put16(out, 32);
    put32(out, image_bytes(image));
    put32(out, offset);
    offset += image_bytes(image);
  }
  for (const RgbaImage& image : images) {
    const auto w = static_cast<uint32_t>(image.width);
    const auto h = static_cast<uint32_t>(image.height);
    put32(out, 40);  // the bitmap header: twice the height, for the pixels and the mask
    put32(out, w);
    put32(out, h * 2);
    put16(out, 1);
    put16(out, 32);
    // These 24 zero bytes complete the 40 that the header announces.
    for (int i = 0; i < 6; ++i) put32(out, 0);
    for (uint32_t row = h; row-- > 0;) {  // bottom row first, BGRA
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = &image.rgba[(static_cast<size_t>(row) * w + x) * 4];
        out.insert(out.end(), {p[2], p[1], p[0], p[3]});
      }
    }
    out.insert(out.end(), static_cast<size_t>(mask_row_bytes(w)) * h, 0);  // alpha decides
  }
  return out;
}

}  // namespace morvik::platform
