// The real program's life on a private desktop: a lock file that cannot be used stops it with a
// sentence naming the file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/testing/desktop/desktop_session.h"
#include "testing/file_text.h"

namespace morvik::shell {
namespace {

namespace fs = std::filesystem;
using morvik::testing::read_text;

// Polls `done` until it holds or `timeout` passes (the program is a real process).
bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

fs::path app_dir(const platform::DesktopSession& session) {
  return session.data_home() / "app.morvik.desktop";
}

// The program, started in the session.
struct Program {
  Program(platform::DesktopSession& s, std::vector<std::string> args, const std::string& name)
      : session(s), log(s.root() / (name + ".log")) {
    args.insert(args.begin(), MORVIK_PROGRAM);
    pid = session.spawn(args, log);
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
  platform::DesktopSession& session;
  fs::path log;
  pid_t pid = 0;
  std::optional<int> exit_status;
};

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
  platform::DesktopSession session({.tray_host = false});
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

}  // namespace
}  // namespace morvik::shell
