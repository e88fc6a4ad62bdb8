// The single-instance lock fails closed: a lock file that cannot be opened or locked fails the
// claim with a sentence naming it, and nothing is created or locked in its place.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/crypto.h"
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
// lock it then gets is on a file no other start locks, so it fails with a sentence instead of
// running beside one that locks the new file.
TEST(SingleInstanceLinux, ALockFileReplacedWhileWaitingFailsTheClaim) {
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
  // The later start has the old file open and waits for its lock.
  fs::remove(dir / "instance.lock");
  std::ofstream(dir / "instance.lock") << "";
  first->lock.reset();
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  later.join();
  EXPECT_FALSE(taken) << "a lock on the removed file";
  EXPECT_EQ(error,
            "실행 잠금 파일이 잠그는 사이 다른 파일로 바뀜: " + (dir / "instance.lock").string() +
                " — 실행 중인 Morvik을 모두 끝낸 뒤 다시 시작하세요");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace morvik::platform
