// The real program under a private desktop session: the window appears, its page loads from the
// embedded files and gets answers through the bridge, a screenshot shows it, and the tray's "quit"
// ends it with status 0.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testing/desktop/desktop_session.h"
#include "testing/file_text.h"

namespace morvik::shell {
namespace {

using morvik::test::read_text;

// Waits until the log holds `text` (the program is a real process: its own time is real).
bool wait_for_log(const std::filesystem::path& log, const std::string& text,
                  std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_text(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Where the screenshot is kept after the test: beside the test's working folder.
std::filesystem::path artifact(const std::string& name) {
  const auto dir = std::filesystem::current_path() / "test-artifacts";
  std::filesystem::create_directories(dir);
  return dir / name;
}

TEST(DesktopSmoke, WindowPageBridgeScreenshotAndTrayQuit) {
  platform::test::DesktopSession session;
  const auto log = session.root() / "morvik.log";
  const pid_t program = session.spawn({MORVIK_PROGRAM}, log);

  ASSERT_TRUE(session.wait_for_tray_item(std::chrono::seconds(60))) << read_text(log);
  ASSERT_TRUE(wait_for_log(log, "첫 페이지 호출 응답 전달", std::chrono::seconds(60)))
      << read_text(log);

  const auto shot = artifact("desktop-smoke.png");
  bool painted = false;
  for (int attempt = 0; attempt < 50 && !painted; ++attempt) {
    painted = session.screenshot(shot) && platform::test::png_has_content(shot);
    if (!painted) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(painted) << "blank screenshot " << shot;
  std::cout << "screenshot: " << shot << "\n";

  // A second start finds the first copy, asks it to show its window and ends at once.
  const auto second_log = session.root() / "second.log";
  const pid_t second = session.spawn({MORVIK_PROGRAM}, second_log);
  const auto second_status = session.wait_exit(second, std::chrono::seconds(30));
  ASSERT_TRUE(second_status) << read_text(second_log);
  EXPECT_EQ(*second_status, 0);
  EXPECT_NE(read_text(second_log).find("이미 실행 중인 Morvik"), std::string::npos)
      << read_text(second_log);
  EXPECT_FALSE(session.wait_exit(program, std::chrono::milliseconds(200))) << "the first runs on";

  // The indicator exports its menu a moment after it registers; a busy machine may need a while.
  bool clicked = false;
  for (int attempt = 0; attempt < 50 && !clicked; ++attempt) {
    clicked = session.click_tray_menu_item("종료");
    if (!clicked) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(clicked);
  const auto status = session.wait_exit(program, std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the program did not end after the tray's quit\n" << read_text(log);
  EXPECT_EQ(*status, 0);
  const std::string text = read_text(log);
  EXPECT_EQ(text.find("트레이 생성 실패"), std::string::npos) << text;
  EXPECT_EQ(text.find("CRITICAL"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvik::shell
