// The notification-area icon and the balloon notifications against the shell that runs them.
// Under wine the shell takes an icon only when a tray host is there (scripts/test-windows.sh runs
// this executable a second time under Xvfb with trayer); without one the tests that need the icon
// skip, unless MORVIK_REQUIRE_TRAY is set, when they fail.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include "platform/windows/tray_windows.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_notifications.h"
#include "platform/host/tray_rules.h"

namespace morvik::platform {
namespace {

// Runs the thread's message loop until `done` holds or 20 s have passed; whether it held.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  return true;
}

RgbaImage test_icon() {
  RgbaImage image{.width = 32, .height = 32, .rgba = {}};
  for (int i = 0; i < 32 * 32; ++i) image.rgba.insert(image.rgba.end(), {0x1E, 0x6F, 0xD9, 0xFF});
  return image;
}

struct IconHandle {
  HWND window = nullptr;
  unsigned id = 0;
};

IconHandle shown_icon() {
  IconHandle handle;
  with_shown_tray_icon([&](void* window, unsigned id) {
    handle.window = static_cast<HWND>(window);
    handle.id = id;
  });
  return handle;
}

bool modify_tip(const IconHandle& icon) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = icon.window;
  data.uID = icon.id;
  data.uFlags = NIF_TIP;
  lstrcpyW(data.szTip, L"Morvik");
  return ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

class WindowsTrayTest : public testing::Test {
 protected:
  void SetUp() override {
    auto created = WindowsTray::create(
        TraySpec{.id = "morvik",
                 .tooltip = "Morvik",
                 .icon = test_icon(),
                 .items = {{"open", "Morvik 열기"}, {"quit", "종료"}}},
        [this](std::string_view id) { menu.emplace_back(id); },
        [this](TrayIconEvent event) { icon_events.push_back(event); });
    if (!created) {
      if (std::getenv("MORVIK_REQUIRE_TRAY"))
        FAIL() << "the shell took no icon with a tray host running: " << created.error();
      GTEST_SKIP() << "no notification area for the icon (no tray host): " << created.error();
    }
    tray = std::move(*created);
    icon = shown_icon();
    ASSERT_NE(icon.window, nullptr);
  }

  void post_callback(unsigned event) {
    // Both forms of the protocol read the left release the same way: the event in the low word.
    ::PostMessageW(icon.window, kTrayCallbackMessage, 0, MAKELPARAM(event, icon.id));
  }

  std::unique_ptr<WindowsTray> tray;
  IconHandle icon;
  std::vector<std::string> menu;
  std::vector<TrayIconEvent> icon_events;
};

TEST_F(WindowsTrayTest, TheIconIsShownAndEachMenuCommandReachesTheMenuHandler) {
  EXPECT_TRUE(tray->shown());
  EXPECT_TRUE(modify_tip(icon));                                      // the shell knows the icon
  ::PostMessageW(icon.window, WM_COMMAND, MAKEWPARAM(0x4242, 0), 0);  // not one of the items
  ::PostMessageW(icon.window, WM_COMMAND, MAKEWPARAM(tray_menu_command(0), 0), 0);
  ::PostMessageW(icon.window, WM_COMMAND, MAKEWPARAM(tray_menu_command(1), 0), 0);
  ASSERT_TRUE(pump_until([&] { return menu.size() >= 2; }));
  EXPECT_EQ(menu, (std::vector<std::string>{"open", "quit"}));
  EXPECT_TRUE(icon_events.empty());
}

TEST_F(WindowsTrayTest, ALeftClickReachesTheIconHandlerAsThePrimaryRelease) {
  post_callback(WM_LBUTTONDOWN);
  post_callback(WM_LBUTTONUP);
  ASSERT_TRUE(pump_until([&] { return icon_events.size() >= 2; }));
  EXPECT_EQ(icon_events,
            (std::vector<TrayIconEvent>{TrayIconEvent::Other, TrayIconEvent::PrimaryRelease}));
  EXPECT_TRUE(menu.empty());
}

// The popup menu of the thread's own windows that is on the screen now, or null.
HWND open_menu_of(DWORD thread) {
  HWND found = nullptr;
  ::EnumThreadWindows(
      thread,
      [](HWND window, LPARAM out) -> BOOL {
        wchar_t name[16] = {};
        ::GetClassNameW(window, name, 16);
        if (std::wstring(name) == L"#32768" && ::IsWindowVisible(window)) {
          *reinterpret_cast<HWND*>(out) = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

TEST_F(WindowsTrayTest, ARightClickOpensTheMenuWhoseChosenItemReachesTheMenuHandler) {
  // The right click as either form of the protocol reports it: the one the icon speaks opens the
  // menu, the other is an ordinary event.
  const DWORD thread = ::GetCurrentThreadId();
  std::atomic<bool> seen{false};
  std::vector<std::wstring> labels;
  std::thread chooser([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    HWND popup = nullptr;
    while (!(popup = open_menu_of(thread)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!popup) return;
    HMENU shown = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
    for (int i = 0; shown && i < ::GetMenuItemCount(shown); ++i) {
      wchar_t text[64] = {};
      ::GetMenuStringW(shown, i, text, 64, MF_BYPOSITION);
      labels.emplace_back(text);
    }
    seen = true;
    // Down to the second item, "종료", and choose it.
    for (WPARAM key : {VK_DOWN, VK_DOWN, VK_RETURN}) {
      ::PostMessageW(popup, WM_KEYDOWN, key, 0);
      ::PostMessageW(popup, WM_KEYUP, key, 0xC0000000);
    }
  });
  ::PostMessageW(icon.window, kTrayCallbackMessage, icon.id, WM_RBUTTONUP);
  ::PostMessageW(icon.window, kTrayCallbackMessage, MAKEWPARAM(10, 10),
                 MAKELPARAM(WM_CONTEXTMENU, icon.id));
  const bool chosen = pump_until([&] { return !menu.empty(); });
  chooser.join();
  EXPECT_TRUE(seen) << "no popup menu appeared";
  EXPECT_EQ(labels, (std::vector<std::wstring>{L"Morvik 열기", L"종료"}));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(menu, (std::vector<std::string>{"quit"}));
  for (TrayIconEvent event : icon_events) EXPECT_EQ(event, TrayIconEvent::Other);
}

TEST_F(WindowsTrayTest, TheIconIsAddedAgainWhenTheShellIsRestarted) {
  // A re-started shell has lost the icon, and tells every top-level window so.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = icon.window;
  data.uID = icon.id;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(modify_tip(icon));
  ::SendMessageW(icon.window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(modify_tip(icon));
  EXPECT_TRUE(tray->shown());
}

TEST_F(WindowsTrayTest, TheIconStaysShownWhenTheShellSaysItStartedWhileTheIconIsThere) {
  // A change of the display scale: the same broadcast, the icon still in the notification area.
  ::SendMessageW(icon.window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(tray->shown());
  EXPECT_TRUE(modify_tip(icon));
  EXPECT_EQ(shown_icon().window, icon.window) << "the notifications have no icon";
  EXPECT_EQ(make_desktop_notifications("Morvik")->show("Morvik 경보", "본문"),
            (std::expected<void, std::string>{}));
}

TEST_F(WindowsTrayTest, EnterOrSpaceOnTheFocusedIconIsThePrimaryRelease) {
  post_callback(NIN_KEYSELECT);
  post_callback(NIN_SELECT);
  ASSERT_TRUE(pump_until([&] { return icon_events.size() >= 2; }));
  EXPECT_EQ(icon_events, (std::vector<TrayIconEvent>{TrayIconEvent::PrimaryRelease,
                                                     TrayIconEvent::PrimaryRelease}));
  EXPECT_TRUE(menu.empty());
}

TEST_F(WindowsTrayTest, TheIconIsRemovedWithTheTray) {
  tray.reset();
  EXPECT_FALSE(modify_tip(icon));
  EXPECT_FALSE(with_shown_tray_icon([](void*, unsigned) {}));
}

TEST_F(WindowsTrayTest, ANotificationIsShownOnTheIconFromAnyThread) {
  auto notifications = make_desktop_notifications("Morvik");
  EXPECT_EQ(notifications->show("Morvik 리밸런싱 완료", "체결 3건, 잔여 0.1 USDT"),
            (std::expected<void, std::string>{}));
  // Texts longer than the shell's fields, with a pair of surrogates at the cut, and an empty body.
  std::string long_title(70, 'T');
  std::string long_body;
  for (int i = 0; i < 100; ++i) long_body += "경보\U0001F4C8";
  std::expected<void, std::string> from_thread;
  std::thread other([&] { from_thread = notifications->show(long_title, long_body); });
  other.join();
  EXPECT_EQ(from_thread, (std::expected<void, std::string>{}));
  EXPECT_EQ(notifications->show("Morvik 경보", ""), (std::expected<void, std::string>{}));
}

TEST(WindowsNotifications, FailWithASentenceWhenThereIsNoTrayIcon) {
  ASSERT_FALSE(with_shown_tray_icon([](void*, unsigned) {}));
  auto shown = make_desktop_notifications("Morvik")->show("Morvik 경보", "본문");
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(), "알림을 띄울 알림 영역 아이콘이 없음");
}

}  // namespace
}  // namespace morvik::platform
