#pragma once
// A Windows icon file (.ico) of several sizes of one image, each a 32-bit bitmap with its alpha
// channel (and the empty mask Windows still expects). What the program's icon resource is made
// of (cmake/write_icon.cpp); portable, so that both systems test it.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop.h"

namespace morvik::platform {

// The file's bytes, the images in the order given; nothing when there is none, or one is empty,
// larger than 256 pixels or not square, or its byte count is not width x height x 4.
std::optional<std::vector<uint8_t>> ico_file(const std::vector<RgbaImage>& images);

}  // namespace morvik::platform
