#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/xdg_autostart.h"

namespace morvik::platform {
namespace {

// The argument vector a desktop session reads from an entry file: GLib's key-file reader (string
// escapes) and shell-style word splitting, with "%%" standing for "%", as GNOME's launcher does.
std::vector<std::string> argv_of_entry(const std::string& text) {
  GKeyFile* file = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(file);
  EXPECT_NE(exec, nullptr);
  std::string line = exec ? exec : "";
  g_free(exec);
  std::string unpercented;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
    unpercented += line[i];
  }
  gchar** argv = nullptr;
  std::vector<std::string> out;
  if (g_shell_parse_argv(unpercented.c_str(), nullptr, &argv, nullptr)) {
    for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
    g_strfreev(argv);
  }
  return out;
}

TEST(XdgAutostart, ExecLineCarriesAnyPathWhole) {
  for (const std::string program : {"/opt/Morvik/morvik", "/home/a b/Morvik App/morvik",
                                    "/tmp/100%/mor\"vik", "/tmp/$HOME/`id`/x", "/tmp/back\\slash/m",
                                    "/tmp/한글 폴더/morvik", "/tmp/'q'/;|&<>*?#()~"}) {
    auto text = autostart_entry_text("Morvik", program, {"--hidden"});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(argv_of_entry(*text), (std::vector<std::string>{program, "--hidden"})) << *text;
  }
  EXPECT_EQ(*desktop_exec_line("/opt/a b/100%", {"--hidden"}), R"("/opt/a b/100%%" "--hidden")");
  EXPECT_EQ(*desktop_exec_line(R"(/x/"q"\y)", {}), R"("/x/\\"q\\"\\\\y")");
  EXPECT_FALSE(desktop_exec_line("/tmp/line\nbreak", {}));
  EXPECT_FALSE(desktop_exec_line("/tmp/\xff", {}));
}

class XdgAutostartFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("morvik-autostart-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(XdgAutostartFile, AppearsAndDisappears) {
  XdgAutostart entry(dir_ / "autostart", "Morvik", "/opt/Morvik App/morvik", {"--hidden"});
  EXPECT_EQ(entry.is_enabled(), false);
  EXPECT_TRUE(entry.disable()) << "a missing entry counts as removed";
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(entry.is_enabled(), true);
  EXPECT_EQ(entry.file().filename(), "Morvik.desktop");
  std::ifstream in(entry.file());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Name=Morvik\n"), std::string::npos);
  EXPECT_EQ(argv_of_entry(text.str()),
            (std::vector<std::string>{"/opt/Morvik App/morvik", "--hidden"}));
  ASSERT_TRUE(entry.enable()) << "enabling again replaces the entry";
  // Written through a temporary file that does not stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "autostart"),
                          std::filesystem::directory_iterator()),
            1);
  ASSERT_TRUE(entry.disable());
  EXPECT_EQ(entry.is_enabled(), false);
  EXPECT_FALSE(std::filesystem::exists(entry.file()));
}

TEST_F(XdgAutostartFile, RefusesAProgramItCannotName) {
  EXPECT_FALSE(XdgAutostart(dir_, "Morvik", "relative/morvik", {"--hidden"}).enable());
  EXPECT_FALSE(XdgAutostart(dir_, "Morvik", "/tmp/a\tb", {"--hidden"}).enable());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Morvik.desktop"));
}

}  // namespace
}  // namespace morvik::platform
