// The single-instance lock fails closed: a lock file that cannot be opened or locked fails the
// claim with a sentence naming it, and nothing is created or locked in its place.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/testing/log_capture.h"
#include "platform/single_instance.h"

namespace morvik::platform {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceLinux, ALockFileThatCannotBeOpenedFailsTheClaimNamingIt) {
  const fs::path root = fs::temp_directory_path() / ("morvik-instance-" + random_hex(6));
  const struct {
    const char* name;
    std::function<fs::path(const fs::path& dir)> set_up;  // returns the folder to claim in
    const char* text;
    bool needs_permissions = false;  // root passes every permission check
  } cases[] = {
      {"a link to another file",
       [&](const fs::path& dir) {
         fs::create_directories(dir);
         std::ofstream(root / "other") << "kept";
         fs::create_symlink(root / "other", dir / "instance.lock");
         return dir;
       },
       "실행 잠금 파일을 열 수 없음: "},
      {"a link to nowhere",
       [&](const fs::path& dir) {
         fs::create_directories(dir);
         fs::create_symlink(root / "nowhere", dir / "instance.lock");
         return dir;
       },
       "실행 잠금 파일을 열 수 없음: "},
      {"a folder in its place",
       [](const fs::path& dir) {
         fs::create_directories(dir / "instance.lock");
         return dir;
       },
       "실행 잠금 파일을 열 수 없음: "},
      {"a data folder that is a file",
       [](const fs::path& dir) {
         std::ofstream(dir) << "not a folder";
         return dir;
       },
       "실행 잠금 파일의 폴더를 만들 수 없음: "},
      {"a folder that cannot be written",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0500);
         return dir;
       },
       "실행 잠금 파일을 열 수 없음: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && ::geteuid() == 0) {
      std::cout << "skipped as root: " << c.name << "\n";
      continue;
    }
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path dir = c.set_up(root / "data");
    auto claim = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
    ::chmod(dir.c_str(), 0700);
    ASSERT_FALSE(claim) << "no copy may run without the lock";
    EXPECT_TRUE(claim.error().starts_with(c.text)) << claim.error();
    EXPECT_NE(claim.error().find((dir / "instance.lock").string()), std::string::npos)
        << claim.error();
    EXPECT_FALSE(fs::exists(root / "nowhere")) << "nothing is created through the link";
    if (fs::exists(root / "other")) {
      std::ifstream in(root / "other");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "kept");
    }
  }
  fs::remove_all(root);
}

// The lock file removed and made anew while a later start waits for an ending first copy: the
// lock is the data folder's, so once the first copy ends the later start is the one first copy,
// and a start after it is told, not a copy that locks the new file beside it.
TEST(SingleInstanceLinux, ALockFileReplacedWhileWaitingChangesNothing) {
  const fs::path dir = fs::temp_directory_path() / ("morvik-instance-" + random_hex(6));
  std::promise<void> asked;
  auto first = claim_single_instance(dir, [&, once = false]() mutable {
    if (!once) asked.set_value();
    once = true;
    return ShowAnswer::Ending;
  });
  ASSERT_TRUE(first) << first.error();
  std::promise<void> done;
  auto finished = done.get_future();
  std::string error;
  std::unique_ptr<InstanceLock> taken;
  std::thread later([&] {
    auto claim = claim_single_instance(
        dir, [] { return ShowAnswer::Shown; }, std::chrono::seconds(60));
    if (claim) {
      taken = std::move(claim->lock);
    } else {
      error = claim.error();
    }
    done.set_value();
  });
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  fs::remove(dir / "instance.lock");
  std::ofstream(dir / "instance.lock") << "";
  first->lock.reset();
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  later.join();
  EXPECT_EQ(error, "");
  ASSERT_TRUE(taken) << "the later start is the first copy once the first one ended";
  auto third = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
  ASSERT_TRUE(third) << third.error();
  EXPECT_FALSE(third->lock) << "a copy beside the one that took over";
  EXPECT_TRUE(third->first_copy_told);
  taken.reset();
  fs::remove_all(dir);
}

// The lock file removed or replaced (a user tidying a "stale" lock, a cleaner) while the first
// copy runs: the lock cannot be taken away with it. A later start is told to show the first
// copy's window and runs no copy beside it; what stands at the lock file's name is never written.
TEST(SingleInstanceLinux, ALockFileRemovedOrReplacedWhileTheFirstCopyRunsKeepsTheLock) {
  const fs::path root = fs::temp_directory_path() / ("morvik-instance-" + random_hex(6));
  const struct {
    const char* name;
    std::function<void(const fs::path& lock)> change;
  } cases[] = {
      {"removed", [](const fs::path& lock) { fs::remove(lock); }},
      {"replaced by a new file",
       [](const fs::path& lock) {
         fs::remove(lock);
         std::ofstream(lock) << "";
       }},
      {"replaced by a link to another file",
       [&](const fs::path& lock) {
         fs::remove(lock);
         fs::create_symlink(root / "other", lock);
       }},
      {"replaced by a folder",
       [](const fs::path& lock) {
         fs::remove(lock);
         fs::create_directories(lock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream(root / "other") << "kept";
    const fs::path dir = root / "data";
    std::atomic<int> shown{0};
    auto first = claim_single_instance(dir, [&] {
      shown.fetch_add(1);
      return ShowAnswer::Shown;
    });
    ASSERT_TRUE(first && first->lock) << (first ? "no lock" : first.error());
    c.change(dir / "instance.lock");
    auto second = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->lock) << "a second copy runs beside the first";
    EXPECT_TRUE(second->first_copy_told);
    EXPECT_EQ(shown.load(), 1);
    std::ifstream in(root / "other");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "kept");
    second->lock.reset();
    first->lock.reset();
  }
  fs::remove_all(root);
}

// The data folder moved away while the first copy runs, and a copy of it put at its path (a
// restored backup, a sync tool): the lock holds the path as well as the folder, so neither the
// folder now at the path, nor a link to it, nor the moved folder lets a second copy run. Once the
// first copy ends, the path is free again.
TEST(SingleInstanceLinux, ADataFolderReplacedWhileTheFirstCopyRunsKeepsTheLock) {
  const fs::path root = fs::temp_directory_path() / ("morvik-instance-" + random_hex(6));
  const fs::path dir = root / "data";
  fs::create_directories(dir);
  std::ofstream(dir / "morvik.db") << "the database";
  auto first = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
  ASSERT_TRUE(first && first->lock) << (first ? "no lock" : first.error());

  fs::rename(dir, root / "data.moved");
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(root / "data.moved"))  // its files; no socket
    if (e.is_regular_file()) fs::copy_file(e.path(), dir / e.path().filename());
  fs::create_directory_symlink(dir, root / "link");
  for (const fs::path& at : {dir, root / "link", root / "data.moved"}) {
    SCOPED_TRACE(at.string());
    auto second = claim_single_instance(at, [] { return ShowAnswer::Shown; });
    EXPECT_FALSE(second && second->lock) << "a second copy runs beside the first";
  }

  first->lock.reset();
  auto after = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->lock) << "the path stayed taken after the first copy ended";
  after->lock.reset();
  fs::remove_all(root);
}

// A first copy this start cannot reach (its socket removed, as it would be on another computer
// that shares the folder): the later start says so and runs no copy; a first copy that then
// ends within the start's bound is followed at once.
TEST(SingleInstanceLinux, AFirstCopyThatCannotBeReachedIsNamedOrFollowedOnceItEnds) {
  const fs::path dir = fs::temp_directory_path() / ("morvik-instance-" + random_hex(6));
  auto first = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
  ASSERT_TRUE(first && first->lock) << (first ? "no lock" : first.error());
  fs::remove(dir / "instance.sock");
  auto second = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
  ASSERT_FALSE(second && second->lock) << "a second copy runs beside the first";
  ASSERT_FALSE(second) << "ended in silence, as if the window had come forward";
  EXPECT_EQ(second.error(), "실행 중인 Morvik(프로세스 " + std::to_string(::getpid()) +
                                ")에 닿지 않아 그 창을 앞으로 가져올 수 없음 — 이 데이터 폴더를 "
                                "함께 쓰는 다른 컴퓨터에서 실행 중이거나 응답하지 않는 것이면 그 "
                                "Morvik을 끝낸 뒤 다시 시작하세요");

  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    first->lock.reset();
  });
  auto third = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
  ends.join();
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->lock) << "the start gave up before the first copy let go";
  EXPECT_TRUE(third->waited_for_earlier_copy);
  third->lock.reset();
  fs::remove_all(dir);
}

// An environment variable set for one scope and put back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr uid_t kOtherUser = 65534;  // nobody

// A process of another user of the machine (a child that drops to kOtherUser) that takes every
// name and lock of `dir` it can reach: the abstract socket name made of this user's id and the
// folder's path, a flock on the data folder itself (readable by every user), and a file or a
// lock in each folder of `private_dirs`. It holds them until `release`.
class OtherUsersProcess {
 public:
  OtherUsersProcess(const fs::path& dir, const std::vector<fs::path>& private_dirs) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    // Everything the child uses is made before it starts: it only makes system calls.
    const std::string canonical = fs::canonical(dir).string();
    const std::string name =
        "morvik-instance/" + std::to_string(::getuid()) + "/" + hex_lower(sha256(canonical));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    std::vector<std::string> planted;
    for (const fs::path& p : private_dirs) planted.push_back((p / "planted").string());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(3);
      // The abstract name that the claim once was.
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      char took = ::bind(s, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 1 : 0;
      // The data folder's own lock.
      const int folder = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY);
      if (folder >= 0 && ::flock(folder, LOCK_EX | LOCK_NB) == 0) took |= 2;
      // A file where the claim is made.
      for (const std::string& p : planted)
        if (::open(p.c_str(), O_RDWR | O_CREAT, 0644) >= 0) took |= 4;
      (void)!::write(ready[1], &took, 1);
      char c = 0;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char took = 0;
    EXPECT_EQ(::read(ready[0], &took, 1), 1) << "the other user's process did not start";
    ::close(ready[0]);
    took_ = took;
  }
  ~OtherUsersProcess() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool took_abstract_name() const { return took_ & 1; }
  bool took_folder_lock() const { return took_ & 2; }
  bool wrote_in_private_folder() const { return took_ & 4; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int took_ = 0;
};

// Another user of the machine cannot stop this user's start: whatever names and locks its
// process takes (the abstract name an earlier claim used, the data folder's flock), the claim is
// made in this user's runtime folder, where no other user can write, and the start is the first
// copy. A second start of this user is still told to show the first copy's window. Without the
// runtime folder the claim goes to a folder of this user's own in the cache folder, and the log
// says which was used; a runtime folder that is not this user's alone is not used. The controls:
// nobody holding the claim, the first start is the first copy.
TEST(SingleInstanceLinux, AnotherUsersProcessCannotStopTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another user";
  const fs::path root = fs::temp_directory_path() / ("morvik-instance-" + random_hex(6));
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  fs::create_directories(root / "home");
  fs::create_directories(root / "theirs");
  ::chmod((root / "theirs").c_str(), 0700);
  ASSERT_EQ(::chown((root / "theirs").c_str(), kOtherUser, kOtherUser), 0);
  ::chmod(root.c_str(), 0755);
  ScopedEnv home("HOME", (root / "home").string());
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);

  const struct {
    const char* name;
    std::optional<std::string> runtime_dir;
    fs::path used;  // the folder the log names
    bool with_other_user;
  } cases[] = {
      {"the runtime folder, nobody else", (root / "run").string(), root / "run", false},
      {"the runtime folder", (root / "run").string(), root / "run", true},
      {"no runtime folder", std::nullopt, root / "home" / ".cache" / "morvik-instance", true},
      {"a runtime folder of another user", (root / "theirs").string(),
       root / "home" / ".cache" / "morvik-instance", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
    const fs::path dir = root / ("data-" + random_hex(4));
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    std::optional<OtherUsersProcess> other;
    if (c.with_other_user) {
      other.emplace(dir, std::vector<fs::path>{root / "run", root / "home"});
      EXPECT_TRUE(other->took_abstract_name());
      EXPECT_TRUE(other->took_folder_lock());
      EXPECT_FALSE(other->wrote_in_private_folder());
    }
    const auto started = std::chrono::steady_clock::now();
    morvik::test::LogCapture log;
    auto first = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->lock) << "another user's process stopped the start";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_NE(log.text().find(c.used.string()), std::string::npos) << log.text();

    auto second = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->lock) << "a second copy runs beside the first";
    EXPECT_TRUE(second->first_copy_told);
    first->lock.reset();
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace morvik::platform
