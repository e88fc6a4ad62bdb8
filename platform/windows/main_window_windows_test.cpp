// The window "main" without its page, driven through window messages as Windows sends them: its
// client area is the page's size (the frame added) at the start and at the smallest size, a
// hidden start never shows it, the page is told when it is not seen, and the system's end of the
// session is answered at once, waited for only during a run, and cancelled without an end.
// Wine makes top-level windows only with a display: without one these tests skip, unless
// MORVIK_REQUIRE_WINDOWS is set, when they fail (scripts/test-windows.sh runs them with Xvfb).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/windows/main_window.h"

namespace morvik::platform::windows {
namespace {

// Runs the thread's message loop until `done` holds or `limit` has passed; whether it held.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

WindowSpec page_spec(bool maximized = false) {
  return WindowSpec{.label = "main",
                    .title = "Morvik",
                    .width = 980,
                    .height = 680,
                    .min_width = 720,
                    .min_height = 560,
                    .maximized = maximized,
                    .start_path = "/index.html",
                    .icon = std::nullopt};
}

// What the window told its page host and the application.
struct Seen {
  std::vector<bool> page_visible;
  std::vector<bool> ends;  // each end of the application, session_ends
  bool run = false;        // a run is under way
};

std::unique_ptr<MainWindow> make_window(Seen& seen, bool maximized = false) {
  auto made = MainWindow::create(
      page_spec(maximized),
      MainWindowEvents{.on_client_resized = {},
                       .on_page_visibility = [&seen](bool v) { seen.page_visible.push_back(v); },
                       .on_focus = {},
                       .on_close = [] { return false; },
                       .on_destroyed = {},
                       .run_under_way = [&seen] { return seen.run; },
                       .end_application = [&seen](bool now) { seen.ends.push_back(now); }});
  EXPECT_TRUE(made) << (made ? "" : made.error());
  return made ? std::move(*made) : nullptr;
}

// Whether this session can make a top-level window. Wine now and then refuses the first one
// (error 1400): tried three times.
std::optional<std::string> no_windows() {
  static const std::optional<std::string> answer = []() -> std::optional<std::string> {
    std::string error;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto made = MainWindow::create(page_spec(), MainWindowEvents{});
      if (made) return std::nullopt;
      error = made.error();
    }
    return error;
  }();
  return answer;
}

class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto error = no_windows()) {
      if (std::getenv("MORVIK_REQUIRE_WINDOWS")) FAIL() << "no top-level window: " << *error;
      GTEST_SKIP() << "no top-level window here (no display): " << *error;
    }
  }
};

SIZE client_size(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  return {client.right - client.left, client.bottom - client.top};
}

int at_dpi(int logical, HWND window) {
  return MulDiv(logical, static_cast<int>(GetDpiForWindow(window)), 96);
}

TEST_F(MainWindowTest, TheClientAreaIsThePagesSizeRestoredAndAtTheSmallest) {
  Seen seen;
  auto window = make_window(seen);
  ASSERT_TRUE(window);
  window->show_first();
  const HWND hwnd = window->handle();
  const SIZE restored = client_size(hwnd);
  EXPECT_EQ(restored.cx, at_dpi(980, hwnd));
  EXPECT_EQ(restored.cy, at_dpi(680, hwnd));

  // The smallest size the user can drag it to, as the system asks for it.
  MINMAXINFO limits{};
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  ASSERT_GT(limits.ptMinTrackSize.x, 0);
  SetWindowPos(hwnd, nullptr, 0, 0, limits.ptMinTrackSize.x, limits.ptMinTrackSize.y,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  const SIZE least = client_size(hwnd);
  EXPECT_EQ(least.cx, at_dpi(720, hwnd));
  EXPECT_EQ(least.cy, at_dpi(560, hwnd));
}

TEST_F(MainWindowTest, AHiddenStartNeverShowsTheWindow) {
  for (bool maximized : {false, true}) {
    SCOPED_TRACE(maximized ? "maximized" : "restored");
    Seen seen;
    auto window = make_window(seen, maximized);
    ASSERT_TRUE(window);
    EXPECT_FALSE(IsWindowVisible(window->handle())) << "created visible";
    window->hide();  // set-up, started hidden in the tray
    window->show_first();
    EXPECT_FALSE(IsWindowVisible(window->handle()));
    EXPECT_FALSE(window->page_visible());
    for (bool v : seen.page_visible) EXPECT_FALSE(v) << "the page was told it is seen";
    // Brought back from the tray: in its first state.
    window->show();
    EXPECT_TRUE(IsWindowVisible(window->handle()));
    EXPECT_EQ(IsZoomed(window->handle()) != FALSE, maximized);
    EXPECT_TRUE(window->page_visible());
  }
}

TEST_F(MainWindowTest, ThePageIsToldWhenItIsNotSeen) {
  Seen seen;
  auto window = make_window(seen);
  ASSERT_TRUE(window);
  window->show_first();
  EXPECT_TRUE(window->page_visible());
  window->hide();  // closed into the tray
  EXPECT_FALSE(window->page_visible());
  window->show();
  EXPECT_TRUE(window->page_visible());
  ShowWindow(window->handle(), SW_MINIMIZE);
  EXPECT_FALSE(window->page_visible());
  window->unminimize();
  EXPECT_TRUE(window->page_visible());
  EXPECT_EQ(seen.page_visible, (std::vector<bool>{true, false, true, false, true}));
}

// The system's end of the session, as Windows plays it, with and without a run under way.
TEST_F(MainWindowTest, TheEndOfTheSessionIsAnsweredAtOnceAndEndsOnlyWithTheSession) {
  constexpr LPARAM kLogoff = static_cast<LPARAM>(ENDSESSION_LOGOFF);
  // Windows asks whether the session may end, then tells whether it ends.
  const auto ask_to_end = [](MainWindow& window) {
    return SendMessageW(window.handle(), WM_QUERYENDSESSION, 0, kLogoff);
  };
  const auto tell_end = [](MainWindow& window, BOOL ending) {
    SendMessageW(window.handle(), WM_ENDSESSION, ending, kLogoff);
  };
  const auto no_more_ends = [](Seen& seen, size_t count) {
    // Longer than the window's look at the run: nothing more ends meanwhile.
    pump_until([] { return false; }, std::chrono::milliseconds(3 * MainWindow::kRunOverPollMs));
    return seen.ends.size() == count;
  };

  {
    SCOPED_TRACE("no run: TRUE, and the program goes on until the session ends");
    Seen seen;
    auto window = make_window(seen);
    ASSERT_TRUE(window);
    window->show_first();
    EXPECT_EQ(ask_to_end(*window), TRUE);
    EXPECT_FALSE(window->waiting_for_run());
    EXPECT_TRUE(no_more_ends(seen, 0));
    tell_end(*window, TRUE);
    EXPECT_EQ(seen.ends, (std::vector<bool>{true}));
  }
  {
    SCOPED_TRACE("no run, and the log-off is cancelled: nothing ends");
    Seen seen;
    auto window = make_window(seen);
    ASSERT_TRUE(window);
    window->hide();
    EXPECT_EQ(ask_to_end(*window), TRUE);
    EXPECT_FALSE(IsWindowVisible(window->handle()));
    tell_end(*window, FALSE);
    EXPECT_TRUE(no_more_ends(seen, 0));
    EXPECT_TRUE(IsWindow(window->handle()));
  }
  {
    SCOPED_TRACE("a run while hidden in the tray: FALSE, shown, and the end once the run is over");
    Seen seen;
    auto window = make_window(seen);
    ASSERT_TRUE(window);
    window->hide();
    seen.run = true;
    EXPECT_EQ(ask_to_end(*window), FALSE);
    EXPECT_TRUE(window->waiting_for_run());
    EXPECT_TRUE(IsWindowVisible(window->handle())) << "a hidden program cannot make Windows wait";
    EXPECT_TRUE(window->page_visible());
    EXPECT_TRUE(no_more_ends(seen, 0)) << "ended during the run";
    seen.run = false;
    EXPECT_TRUE(pump_until([&] { return !seen.ends.empty(); }));
    EXPECT_EQ(seen.ends, (std::vector<bool>{false}));
    EXPECT_TRUE(no_more_ends(seen, 1));
  }
  {
    SCOPED_TRACE("a run, and the user cancels: the reason goes, hidden again, nothing ends");
    Seen seen;
    auto window = make_window(seen);
    ASSERT_TRUE(window);
    window->hide();
    seen.run = true;
    EXPECT_EQ(ask_to_end(*window), FALSE);
    tell_end(*window, FALSE);
    EXPECT_FALSE(window->waiting_for_run());
    EXPECT_FALSE(IsWindowVisible(window->handle()));
    seen.run = false;  // the run ends later: the program goes on
    EXPECT_TRUE(no_more_ends(seen, 0));
  }
  {
    SCOPED_TRACE("a run, and the user ends the session anyway");
    Seen seen;
    auto window = make_window(seen);
    ASSERT_TRUE(window);
    window->show_first();
    seen.run = true;
    EXPECT_EQ(ask_to_end(*window), FALSE);
    tell_end(*window, TRUE);
    EXPECT_EQ(seen.ends, (std::vector<bool>{true}));
    seen.run = false;
    EXPECT_TRUE(no_more_ends(seen, 1));
  }
}

}  // namespace
}  // namespace morvik::platform::windows
