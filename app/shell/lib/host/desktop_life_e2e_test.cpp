// The real program's life on a private desktop: the tray that is there (a StatusNotifier host or
// an XEmbed tray) keeps it running when the window is closed or started hidden with automatic
// rebalancing on; without a tray a close asks first; a termination signal ends it as "종료"
// does; a lock file that cannot be used stops it with a sentence naming the file, as does a first
// copy that never ends; and a start that cannot build its window ends with a stated status.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "platform/single_instance.h"
#include "platform/testing/desktop/desktop_session.h"
#include "testing/file_text.h"

namespace morvik::shell {
namespace {

namespace fs = std::filesystem;
using morvik::test::read_text;

constexpr const char* kTitle = "Morvik";

// Polls `done` until it holds or `timeout` passes (the program is a real process).
bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

fs::path app_dir(const platform::test::DesktopSession& session) {
  return session.data_home() / "app.morvik.desktop";
}

void write_settings(const platform::test::DesktopSession& session, const std::string& text) {
  fs::create_directories(app_dir(session));
  std::ofstream(app_dir(session) / "settings.json") << text;
}

// The program, started and seen to have answered its page (set-up, the tray included, is done).
struct Program {
  Program(platform::test::DesktopSession& s, std::vector<std::string> args, const std::string& name,
          const std::map<std::string, std::string>& env = {})
      : session(s), log(s.root() / (name + ".log")) {
    args.insert(args.begin(), MORVIK_PROGRAM);
    pid = session.spawn(args, log, env);
  }
  bool started() {
    return wait_until(
        [&] { return read_text(log).find("첫 페이지 호출 응답 전달") != std::string::npos; },
        std::chrono::seconds(60));
  }
  bool ended() {
    if (!exit_status) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid)
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exit_status.has_value();
  }
  bool alive() { return !ended(); }
  // The exit status once the program has ended within `timeout` (-1: ended by a signal).
  std::optional<int> wait_end(std::chrono::seconds timeout) {
    wait_until([&] { return ended(); }, timeout);
    return exit_status;
  }
  // SIGTERM, as at log-off.
  std::optional<int> terminate() {
    ::kill(pid, SIGTERM);
    return wait_end(std::chrono::seconds(30));
  }
  platform::test::DesktopSession& session;
  fs::path log;
  pid_t pid = 0;
  std::optional<int> exit_status;
};

enum class Tray { StatusNotifier, XEmbed };

// With automatic rebalancing on, a tray keeps the program: a close hides the window and "--hidden"
// starts without it, whichever kind of tray shows the icon; SIGTERM then ends it with 0.
TEST(DesktopLife, ATrayOfEitherKindKeepsTheProgramOnCloseAndHiddenStart) {
  const struct {
    const char* name;
    Tray tray;
    bool hidden_start;
  } cases[] = {
      {"StatusNotifier host, close", Tray::StatusNotifier, false},
      {"StatusNotifier host, --hidden", Tray::StatusNotifier, true},
      {"XEmbed tray, close", Tray::XEmbed, false},
      {"XEmbed tray, --hidden", Tray::XEmbed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::DesktopSession session(
        {.tray_host = c.tray == Tray::StatusNotifier, .xembed_tray = c.tray == Tray::XEmbed});
    write_settings(session, R"({"auto_rebalance": true})");
    Program program(
        session, c.hidden_start ? std::vector<std::string>{"--hidden"} : std::vector<std::string>{},
        "morvik");
    ASSERT_TRUE(program.started()) << read_text(program.log);
    // The icon is there, as the user sees it before closing the window.
    if (c.tray == Tray::StatusNotifier) {
      ASSERT_TRUE(session.wait_for_tray_item(std::chrono::seconds(30)));
    } else {
      ASSERT_TRUE(
          wait_until([&] { return session.xembed_tray_icons() == 1; }, std::chrono::seconds(30)))
          << "the indicator's fallback icon in the XEmbed tray";
    }

    if (!c.hidden_start) {
      ASSERT_TRUE(wait_until([&] { return session.windows_titled(kTitle).viewable == 1; },
                             std::chrono::seconds(30)));
      ASSERT_TRUE(session.request_close(kTitle));
    }
    EXPECT_TRUE(
        wait_until([&] { return program.ended() || session.windows_titled(kTitle).viewable == 0; },
                   std::chrono::seconds(30)));
    EXPECT_TRUE(program.alive()) << "the tray is there, the program stays\n"
                                 << read_text(program.log);
    // Still running, not ending: a second start is answered by this copy, which shows its window.
    Program second(session, {}, "second");
    const auto second_status = second.wait_end(std::chrono::seconds(30));
    ASSERT_TRUE(second_status) << "the second start ran on: the first copy had ended\n"
                               << read_text(second.log);
    EXPECT_EQ(*second_status, 0);
    EXPECT_TRUE(wait_until([&] { return session.windows_titled(kTitle).viewable == 1; },
                           std::chrono::seconds(30)))
        << "the first copy shows its window again";
    ASSERT_TRUE(program.alive()) << read_text(program.log);
    ASSERT_TRUE(session.request_close(kTitle));
    EXPECT_TRUE(
        wait_until([&] { return program.ended() || session.windows_titled(kTitle).viewable == 0; },
                   std::chrono::seconds(30)));

    if (c.tray == Tray::StatusNotifier) {
      bool clicked = false;
      for (int attempt = 0; attempt < 50 && !clicked; ++attempt) {
        clicked = session.click_tray_menu_item("Morvik 열기");
        if (!clicked) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ASSERT_TRUE(clicked);
      EXPECT_TRUE(wait_until([&] { return session.windows_titled(kTitle).viewable == 1; },
                             std::chrono::seconds(30)))
          << "the tray brings the window back";
    }
    const auto status = program.terminate();
    ASSERT_TRUE(status) << "SIGTERM ends the program\n" << read_text(program.log);
    EXPECT_EQ(*status, 0);
    const std::string text = read_text(program.log);
    EXPECT_EQ(text.find("트레이 생성 실패"), std::string::npos) << text;
    EXPECT_NE(text.find("종료 신호를 받음"), std::string::npos) << text;
  }
}

// No tray at all, automatic rebalancing on: closing the window asks before it ends the automatic
// runs, and the program waits for the answer; a termination signal still ends it.
TEST(DesktopLife, WithoutATrayClosingAsksFirst) {
  platform::test::DesktopSession session({.tray_host = false});
  write_settings(session, R"({"auto_rebalance": true})");
  Program program(session, {}, "morvik");
  ASSERT_TRUE(program.started()) << read_text(program.log);
  ASSERT_TRUE(wait_until([&] { return session.windows_titled(kTitle).viewable == 1; },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(session.request_close(kTitle));
  EXPECT_TRUE(
      wait_until([&] { return program.ended() || session.windows_titled(kTitle).viewable == 2; },
                 std::chrono::seconds(30)))
      << "the question's dialog over the window";
  EXPECT_TRUE(program.alive()) << read_text(program.log);
  const auto status = program.terminate();
  ASSERT_TRUE(status) << read_text(program.log);
  EXPECT_EQ(*status, 0);
}

// A lock file that cannot be opened stops the start with a sentence naming it: no copy runs its
// own scheduler beside another.
TEST(DesktopLife, ALockFileThatCannotBeOpenedStopsTheStart) {
  const struct {
    const char* name;
    std::function<void(const fs::path& lock)> set_up;
  } cases[] = {
      {"a link", [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "x", lock); }},
      {"a folder", [](const fs::path& lock) { fs::create_directories(lock); }},
  };
  platform::test::DesktopSession session({.tray_host = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path lock = app_dir(session) / "instance.lock";
    fs::remove_all(app_dir(session));
    fs::create_directories(app_dir(session));
    c.set_up(lock);
    Program program(session, {}, c.name);
    const auto status = program.wait_end(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the program ran without its lock\n" << read_text(program.log);
    EXPECT_EQ(*status, 1);
    const std::string text = read_text(program.log);
    EXPECT_NE(text.find("Morvik을 시작하지 않음: 실행 잠금 파일을 열 수 없음: " + lock.string()),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(lock.parent_path() / "x"));
  }
}

// A first copy that said it is ending and then never lets go of its lock (here this test holds
// the lock and answers for it): the second start waits for it a bounded time, then ends with a
// sentence that names the first copy and what to do, instead of waiting for ever unseen.
TEST(DesktopLife, ASecondStartBehindAFirstCopyThatNeverEndsStopsWithASentence) {
  platform::test::DesktopSession session({.tray_host = false});
  fs::create_directories(app_dir(session));
  auto first = platform::claim_single_instance(app_dir(session),
                                               [] { return platform::ShowAnswer::Ending; });
  ASSERT_TRUE(first && first->lock) << (first ? "no lock" : first.error());
  Program second(session, {}, "second");
  // The program's bound and a loaded machine's start-up, generously.
  const auto status = second.wait_end(std::chrono::seconds(150));
  if (!status) first->lock.reset();
  ASSERT_TRUE(status) << "the second start still waits\n" << read_text(second.log);
  EXPECT_EQ(*status, 1);
  const std::string text = read_text(second.log);
  EXPECT_NE(text.find("Morvik을 시작하지 않음: 먼저 실행된 Morvik(프로세스 " +
                      std::to_string(::getpid()) +
                      ")이 끝나는 중이라고 답한 뒤 40초를 기다려도 끝나지 않음 — 그 Morvik이 "
                      "멈춘 것이면 그 프로세스를 끝낸 뒤(예: kill " +
                      std::to_string(::getpid()) + ") Morvik을 다시 시작하세요"),
            std::string::npos)
      << text;
}

// Without a display the application cannot be built: the start ends with the start failure's
// sentence and status, not by an abort (no "Aborted", no core dump, no runtime message).
TEST(DesktopLife, AStartWithoutADisplayEndsWithTheStartFailureStatus) {
  platform::test::DesktopSession session({.tray_host = false});
  Program program(session, {}, "no-display", {{"DISPLAY", ""}});
  const auto status = program.wait_end(std::chrono::seconds(60));
  const std::string text = read_text(program.log);
  ASSERT_TRUE(status) << "still running\n" << text;
  EXPECT_EQ(*status, 3) << "-1: ended by a signal\n" << text;
  EXPECT_NE(text.find("Morvik 셸 기동 실패: "), std::string::npos) << text;
  for (const char* abort_sign : {"terminate called", "Aborted", "core dumped"})
    EXPECT_EQ(text.find(abort_sign), std::string::npos) << text;
}

}  // namespace
}  // namespace morvik::shell
