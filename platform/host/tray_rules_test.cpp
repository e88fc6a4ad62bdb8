#include "platform/host/tray_rules.h"

#include <gtest/gtest.h>

namespace morvik::platform {
namespace {

TEST(TrayRules, EachMenuCommandNamesItsItemAndNoOtherCommandDoes) {
  const std::vector<TrayMenuItem> items = {{"open", "Morvik 열기"}, {"quit", "종료"}};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(tray_menu_item(items, tray_menu_command(i)), items[i].id) << i;
  }
  EXPECT_NE(tray_menu_command(0), 0u);  // 0 is the menu's "nothing chosen"
  for (unsigned other : {0u, tray_menu_command(2), 0xFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(tray_menu_item(items, other), std::nullopt) << other;
  }
  EXPECT_EQ(tray_menu_item({}, tray_menu_command(0)), std::nullopt);
}

TEST(TrayRules, ReadsTheCallbackInEitherVersionOfTheProtocol) {
  struct Case {
    uint64_t wparam;
    int64_t lparam;
    bool version4;
    unsigned event;
    unsigned icon_id;
    std::optional<std::pair<int, int>> point;
  };
  using Point = std::pair<int, int>;
  const Case cases[] = {
      // Version 4: the event in the low word, the icon id in the high word, the position in
      // wparam, signed (a monitor left of or above the main one has negative coordinates).
      {0x01F40320, (7 << 16) | 0x0202, true, 0x0202, 7, Point(800, 500)},
      {0xFFF6FFFB, (1 << 16) | 0x007B, true, 0x007B, 1, Point(-5, -10)},
      {0, 0xFFFF0400, true, 0x0400, 0xFFFF, Point(0, 0)},
      // The older form: the mouse message in lparam, the icon id in wparam, no position.
      {7, 0x0205, false, 0x0205, 7, std::nullopt},
      {1, 0x0202, false, 0x0202, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const TrayCallback got = read_tray_callback(c.wparam, c.lparam, c.version4);
    EXPECT_EQ(got.event, c.event) << std::hex << c.lparam;
    EXPECT_EQ(got.icon_id, c.icon_id) << std::hex << c.lparam;
    EXPECT_EQ(got.point, c.point) << std::hex << c.wparam;
  }
}

TEST(TrayRules, TheContextGestureOpensTheMenuOnceAndTheLeftReleaseIsThePrimaryRelease) {
  constexpr unsigned kLeftDown = 0x0201, kRightDown = 0x0204, kMove = 0x0200, kDouble = 0x0203;
  constexpr unsigned kSelect = 0x0400, kKeySelect = 0x0401, kBalloonClick = 0x0405;
  struct Case {
    unsigned event;
    bool version4;
    TrayAction action;
    TrayIconEvent icon;  // for TrayAction::Icon
  };
  const Case cases[] = {
      // Version 4 sends WM_RBUTTONUP and then WM_CONTEXTMENU for one right click.
      {tray_code::kContextMenu, true, TrayAction::OpenMenu, {}},
      {tray_code::kRightButtonUp, true, TrayAction::Icon, TrayIconEvent::Other},
      // The older form has only WM_RBUTTONUP.
      {tray_code::kRightButtonUp, false, TrayAction::OpenMenu, {}},
      {tray_code::kLeftButtonUp, true, TrayAction::Icon, TrayIconEvent::PrimaryRelease},
      {tray_code::kLeftButtonUp, false, TrayAction::Icon, TrayIconEvent::PrimaryRelease},
      // The icon chosen with the keyboard (Enter or Space on the focused icon) is the click.
      {kKeySelect, true, TrayAction::Icon, TrayIconEvent::PrimaryRelease},
      {kSelect, true, TrayAction::Icon, TrayIconEvent::PrimaryRelease},
      // The press, the second click, hovering and the shell's other codes are other events.
      {kLeftDown, true, TrayAction::Icon, TrayIconEvent::Other},
      {kRightDown, false, TrayAction::Icon, TrayIconEvent::Other},
      {kDouble, true, TrayAction::Icon, TrayIconEvent::Other},
      {kMove, true, TrayAction::Icon, TrayIconEvent::Other},
      {kBalloonClick, true, TrayAction::Icon, TrayIconEvent::Other},
  };
  for (const Case& c : cases) {
    const TrayAction action = tray_action(c.event, c.version4);
    EXPECT_EQ(action, c.action) << std::hex << c.event << " v4=" << c.version4;
    if (action == TrayAction::Icon) {
      EXPECT_EQ(tray_icon_event(c.event), c.icon) << std::hex << c.event;
    }
  }
}

TEST(TrayRules, IconPixelsAreReorderedForABitmapAndAMalformedImageIsRefused) {
  const RgbaImage image{.width = 2, .height = 1, .rgba = {1, 2, 3, 4, 10, 20, 30, 40}};
  EXPECT_EQ(tray_icon_bgra(image), (std::vector<uint8_t>{3, 2, 1, 4, 30, 20, 10, 40}));

  const RgbaImage bad[] = {
      {.width = 0, .height = 0, .rgba = {}},
      {.width = 2, .height = 1, .rgba = {1, 2, 3, 4}},
      {.width = 1, .height = 1, .rgba = {1, 2, 3, 4, 5}},
      {.width = -1, .height = -1, .rgba = {1, 2, 3, 4}},
  };
  for (const RgbaImage& b : bad) EXPECT_EQ(tray_icon_bgra(b), std::nullopt) << b.width;
}

}  // namespace
}  // namespace morvik::platform
