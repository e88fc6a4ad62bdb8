// The data folder as an attack surface: what stands at settings.json.tmp may be a link to a file
// elsewhere. A save never writes through a link.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/core/store/store_test_support.h"
#include "app/shell/settings.h"

namespace morvik::shell {
namespace {

using core::store::testing::file_bytes;
using core::store::testing::TempDir;
using core::store::testing::write_bytes;

TEST(SettingsPosix, ALinkAtTheTemporaryNameIsRemovedNotWrittenThrough) {
  TempDir dir("morvik-settings");
  TempDir elsewhere("morvik-victim");
  const auto victim = elsewhere / "victim.txt";
  write_bytes(victim, "the victim's own content");
  const auto temp = settings_temp_path(dir.path());
  const struct Case {
    const char* what;
    std::filesystem::path target;
  } cases[] = {
      {"a link to an existing file", victim},
      {"a dangling link", elsewhere / "made-through-the-link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_symlink(c.target, temp);
    ShellSettings s;
    s.strategy_id = "momentum_only_k10";
    auto saved = save_settings(dir.path(), s);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(file_bytes(victim), "the victim's own content");
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "made-through-the-link"));
    EXPECT_FALSE(std::filesystem::is_symlink(settings_path(dir.path())));
    auto back = load_settings(dir.path());
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->strategy_id, "momentum_only_k10");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
    struct stat st {};
    ASSERT_EQ(::stat(settings_path(dir.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace morvik::shell
