// The Linux browser opener and the helper that starts it: argv only, nothing inherited, the
// child reaped. A stand-in `xdg-open` on PATH reports what it received through a FIFO, so the
// test waits for that event, never for a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include "platform/browser_opener.h"
#include "platform/linux/spawn_detached.h"

namespace morvik::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "morvik-opener-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_fifo(const fs::path& fifo) {
  std::ifstream in(fifo);  // blocks until the writer opens it
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BrowserOpenerTest, XdgOpenReceivesTheUrlWholeAsOneArgument) {
  TempDir dir;
  const fs::path fifo = dir.path() / "argv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path script = dir.path() / "xdg-open";
  {
    std::ofstream out(script);
    // One line per argument, then the count, so a split or an interpreted URL would show.
    out << "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo \"#$#\"; } > '"
        << fifo.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

  const std::string url =
      "https://127.0.0.1:8443/oauth/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A5000"
      "&code_challenge=abc&state=x;$(touch pwned)`id`|cat \"q\" 'x' *";
  auto opened = make_browser_opener()->open(url);
  const std::string seen = opened ? read_fifo(fifo) : "";
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(seen, url + "\n#1\n");
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(BrowserOpenerTest, AMissingLauncherFailsWithTheSystemText) {
  auto child = spawn_detached({"morvik-no-such-launcher-here"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(SpawnDetachedTest, TheChildIsReapedAndInheritsNoDescriptor) {
  TempDir dir;
  // A descriptor of ours without close-on-exec, at a number easy to look for.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_GE(::dup2(pipe_fds[0], 37), 0);
  const fs::path listing = dir.path() / "fds";

  std::promise<int> reaped;
  auto child = spawn_detached({"/bin/sh", "-c", "ls /proc/$$/fd > '" + listing.string() + "'"},
                              [&](int status) { reaped.set_value(status); });
  ASSERT_TRUE(child) << child.error();
  const int status = reaped.get_future().get();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Already reaped: no zombie is left for anyone to wait for.
  EXPECT_EQ(::waitpid(*child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  std::ifstream in(listing);
  std::string fds(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(fds.find("37"), std::string::npos) << fds;
  ::close(37);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace morvik::platform
