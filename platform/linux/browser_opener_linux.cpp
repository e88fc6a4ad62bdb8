// The browser opener on Linux: `xdg-open URL` started with posix_spawnp and an argument vector, so
// that no shell ever sees the URL. The child inherits no descriptor beyond standard input, output
// and error (all three on /dev/null), and a detached thread reaps it when it ends, so no zombie is
// left behind however long the launcher runs.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/browser_opener.h"
#include "platform/linux/spawn_detached.h"
#include "platform/linux/system_error_text.h"

extern char** environ;

namespace morvik::platform {

namespace {

class XdgOpenBrowser final : public BrowserOpener {
 public:
  std::expected<void, std::string> open(std::string_view url) override {
    auto child = spawn_detached({"xdg-open", std::string(url)});
    if (!child) return std::unexpected(child.error());
    return {};
  }
};

}  // namespace

std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& args,
                                                 const std::function<void(int)>& on_exit) {
  if (args.empty()) return std::unexpected(std::string("실행할 프로그램이 없음"));
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
    return std::unexpected(system_error_text(rc));
  int rc = 0;
  for (int fd = 0; fd <= 2 && rc == 0; ++fd)
    rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                          0);
  // Nothing of ours (sockets, the store, lock files) reaches the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  if (rc == 0) rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(system_error_text(rc));
  }
  // Signals the program blocks or ignores are not passed on.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(system_error_text(rc));

  auto reap = [pid, on_exit] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (on_exit) on_exit(status);
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error& e) {
    // No thread for the wait. Waiting here could hold the caller as long as the browser runs
    // (a launcher may become the browser), so the child is reaped only if it has ended already.
    logger("morvik_shell")->warn("브라우저 프로세스 회수 스레드 시작 실패: {}", e.what());
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid && on_exit) on_exit(status);
  }
  return pid;
}

std::unique_ptr<BrowserOpener> make_browser_opener() { return std::make_unique<XdgOpenBrowser>(); }

}  // namespace morvik::platform
