/*
 * Reads icon files back byte by byte and checks them against images whose pixels encode their own
 * position, so a flipped row, a swapped channel or a shifted offset shows up as a wrong value. One
 * test follows each directory entry to its bitmap; the other feeds in images that must be refused.
 */
#include "platform/ico_file.h"

#include <gtest/gtest.h>

namespace morvik::platform {
namespace {

// Low byte first, mirroring how the file is written.
uint32_t get16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return get16(b, at) | (get16(b, at + 2) << 16);
}

// A square image whose every pixel tells where it is: red the column, green the row, blue the
// size, alpha a fixed 0x80.
RgbaImage marked(int size) {
  RgbaImage image{.width = size, .height = size, .rgba = {}};
  // Columns and rows up to 255 fit a byte; a size of 256 wraps to blue 0, and the check of the
  // bottom row makes the same cast.
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      image.rgba.insert(image.rgba.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                           static_cast<uint8_t>(size), 0x80});
  return image;
}

TEST(IcoFile, HoldsEverySizeAsABottomUpBitmapWithItsAlphaAndAnEmptyMask) {
  // The mask rows of these sizes fall below, on and above one 32-bit word, and 256 is the size
  // that its one-byte field holds as 0.
  const std::vector<int> sizes = {16, 20, 24, 32, 48, 256};
  std::vector<RgbaImage> images;
  for (int s : sizes) images.push_back(marked(s));
  const auto file = ico_file(images);
  ASSERT_TRUE(file);
  const std::vector<uint8_t>& b = *file;
  ASSERT_GE(b.size(), 6u);
  EXPECT_EQ(get16(b, 0), 0u);
  EXPECT_EQ(get16(b, 2), 1u);  // an icon, not a cursor
  ASSERT_EQ(get16(b, 4), sizes.size());
  // Tracks where the next bitmap must start; ending at the file's size proves there are no gaps
  // and no bytes left over.
  size_t next = 6 + 16 * sizes.size();
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const auto s = static_cast<uint32_t>(sizes[i]);
    const size_t entry = 6 + 16 * i;
    EXPECT_EQ(b[entry], s == 256 ? 0 : s);
    EXPECT_EQ(b[entry + 1], s == 256 ? 0 : s);
    EXPECT_EQ(get16(b, entry + 4), 1u);
    EXPECT_EQ(get16(b, entry + 6), 32u);
    const uint32_t bytes = get32(b, entry + 8);
    const uint32_t offset = get32(b, entry + 12);
    const uint32_t mask_row = (s + 31) / 32 * 4;
    EXPECT_EQ(offset, next) << "the images follow one another";
    ASSERT_EQ(bytes, 40 + s * s * 4 + mask_row * s);
    // Guards the reads below, which index the buffer unchecked.
    ASSERT_LE(offset + bytes, b.size());
    next = offset + bytes;
    EXPECT_EQ(get32(b, offset), 40u);
    EXPECT_EQ(get32(b, offset + 4), s);
    EXPECT_EQ(get32(b, offset + 8), 2 * s);
    EXPECT_EQ(get16(b, offset + 14), 32u);
    // The first row of the bitmap is the image's bottom row, blue-green-red-alpha.
    const size_t pixels = offset + 40;
    // For size 16 these are 16, 15, 0, 0x80: column 0 of row 15.
    const uint8_t bottom_left[] = {static_cast<uint8_t>(s), static_cast<uint8_t>(s - 1), 0, 0x80};
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + pixels, b.begin() + pixels + 4),
              std::vector<uint8_t>(std::begin(bottom_left), std::end(bottom_left)));
    // With the bottom row first, the top right pixel is the last one stored: for size 16 it is
    // pixel 255, at byte 1020.
    const size_t top_right = pixels + ((s - 1) * s + (s - 1)) * 4;
    EXPECT_EQ(b[top_right + 1], 0u);     // row 0
    EXPECT_EQ(b[top_right + 2], s - 1);  // last column
    for (size_t m = pixels + s * s * 4; m < offset + bytes; ++m) ASSERT_EQ(b[m], 0u) << m;
  }
  EXPECT_EQ(next, b.size());
}

TEST(IcoFile, RefusesWhatAnIconCannotHold) {
  // Placed after a good image in its case, to show that one bad image refuses the whole file.
  RgbaImage short_pixels = marked(16);
  short_pixels.rgba.pop_back();
  // The 2 x 1 image has its full 8 bytes, so only its shape can refuse it.
  const struct {
    const char* name;
    std::vector<RgbaImage> images;
  } cases[] = {
      {"nothing", {}},
      {"an empty image", {RgbaImage{}}},
      {"too large", {marked(257)}},
      {"not square", {RgbaImage{.width = 2, .height = 1, .rgba = std::vector<uint8_t>(8)}}},
      {"pixels short", {marked(16), short_pixels}},
  };
  for (const auto& c : cases) EXPECT_EQ(ico_file(c.images), std::nullopt) << c.name;
}

}  // namespace
}  // namespace morvik::platform
