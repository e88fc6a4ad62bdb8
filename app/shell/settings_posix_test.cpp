// The data folder as an attack surface: what stands at settings.json or settings.json.tmp may be a
// FIFO, a link to a device or a link to a file elsewhere. A read never blocks or runs away, and a
// save never writes through a link.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "app/core/store/testing/store_fixtures.h"
#include "app/shell/settings.h"
#include "app/shell/testing/planted_files_posix.h"

namespace morvik::shell {
namespace {

using core::store::test::file_bytes;
using core::store::test::TempDir;
using core::store::test::write_bytes;
using test::Planted;

// The settings read, on a thread of its own; when it is still blocked after a generous bound, the
// FIFO's other end is opened to let it go and the result says so.
std::string read_error(const std::filesystem::path& dir, const std::filesystem::path& fifo) {
  auto read = std::async(std::launch::async, [&] { return load_settings(dir); });
  const auto loaded = test::unless_held(read, fifo);
  if (!loaded) return "blocked";
  return *loaded ? "read" : loaded->error().text();
}

TEST(SettingsPosix, OnlyARegularFileIsReadAsSettings) {
  const std::string refused = "셸 설정 저장/조회 오류: settings.json 읽기 실패: 일반 파일이 아님";
  const Planted cases[] = {test::planted_fifo(), test::planted_link("/dev/zero"),
                           test::planted_link("/dev/null"), test::planted_folder()};
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("morvik-settings");
    const auto file = settings_path(dir.path());
    c.plant(file);
    const std::string error = read_error(dir.path(), file);
    EXPECT_TRUE(error.starts_with(refused)) << error;
    if (error == "blocked") continue;
    // A writer stops at the failed read and leaves what stands there.
    auto updated = update_settings(dir.path(), [](ShellSettings& s) { s.auto_rebalance = true; });
    EXPECT_FALSE(updated.has_value());
    EXPECT_FALSE(std::filesystem::is_regular_file(file));
  }

  // A link to a regular file is still followed: the file is what counts, not its name.
  TempDir dir("morvik-settings");
  write_bytes(dir / "elsewhere.json", R"({"strategy_id":"value_tilt_k10"})");
  std::filesystem::create_symlink(dir / "elsewhere.json", settings_path(dir.path()));
  auto linked = load_settings(dir.path());
  ASSERT_TRUE(linked && *linked) << (linked ? "no file" : linked.error().text());
  EXPECT_EQ((*linked)->strategy_id, "value_tilt_k10");
}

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
