/*
 * Translates between the shell's numbers and the tray's own terms without keeping state. A
 * callback goes through read_tray_callback, then tray_action, and on to tray_icon_event when the
 * action is Icon. The first two must be given the same version4 value, or the event is judged by
 * the wrong protocol.
 */
#include "platform/host/tray_rules.h"

namespace morvik::platform {

unsigned tray_menu_command(size_t index) {
  return kTrayFirstCommand + static_cast<unsigned>(index);
}

std::optional<std::string> tray_menu_item(const std::vector<TrayMenuItem>& items,
                                          unsigned command) {
  // Checked before the subtraction, where an unsigned 0 would wrap to a huge index.
  if (command < kTrayFirstCommand) return std::nullopt;
  const size_t index = command - kTrayFirstCommand;
  if (index >= items.size()) return std::nullopt;
  return items[index].id;
}

TrayCallback read_tray_callback(uint64_t wparam, int64_t lparam, bool version4) {
  const auto l = static_cast<uint64_t>(lparam);
  if (version4) {
    // The cast to int16_t brings back the sign: a low word of 0xFFFB becomes -5.
    const auto x = static_cast<int16_t>(wparam & 0xFFFF);
    const auto y = static_cast<int16_t>((wparam >> 16) & 0xFFFF);
    return {.event = static_cast<unsigned>(l & 0xFFFF),
            .icon_id = static_cast<unsigned>((l >> 16) & 0xFFFF),
            .point = std::pair<int, int>(x, y)};
  }
  return {.event = static_cast<unsigned>(l & 0xFFFFFFFF),
          .icon_id = static_cast<unsigned>(wparam & 0xFFFFFFFF)};
}

TrayAction tray_action(unsigned event, bool version4) {
  const unsigned context = version4 ? tray_code::kContextMenu : tray_code::kRightButtonUp;
  return event == context ? TrayAction::OpenMenu : TrayAction::Icon;
}

TrayIconEvent tray_icon_event(unsigned event) {
  switch (event) {
    case tray_code::kLeftButtonUp:
    case tray_code::kSelect:
    case tray_code::kKeySelect:
      return TrayIconEvent::PrimaryRelease;
    default:
      return TrayIconEvent::Other;
  }
}

std::optional<std::vector<uint8_t>> tray_icon_bgra(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0) return std::nullopt;
  const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  // Dividing the byte count avoids an overflow in pixels * 4; the remainder test catches stray
  // bytes, since 5 / 4 is also 1.
  if (image.rgba.size() / 4 != pixels || image.rgba.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(image.rgba.size());
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  return out;
}

}  // namespace morvik::platform
