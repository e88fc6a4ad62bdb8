// The single-instance lock fails closed: a lock file that cannot be opened or locked fails the
// claim with a sentence naming it, and nothing is created or locked in its place.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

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

}  // namespace
}  // namespace morvik::platform
