// The page's start-with-the-system switch through the dispatcher, on the real XDG autostart file.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/shell/commands/invoke_handler.h"
#include "app/shell/shell_state.h"
#include "base/crypto.h"
#include "platform/linux/xdg_autostart.h"

namespace morvik::shell {
namespace {

TEST(AutostartCommand, TheEntryFileAppearsAndDisappearsWithSetAutostart) {
  const auto dir = std::filesystem::temp_directory_path() / ("morvik-autostart-" + random_hex(6));
  auto entry = std::make_shared<platform::XdgAutostart>(
      dir / "autostart", "Morvik", "/opt/Morvik 100%/morvik", std::vector<std::string>{"--hidden"});
  ShellState state;
  state.autostart = entry;
  auto on = invoke_handler(state, "set_autostart", nlohmann::json{{"enabled", true}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->dump(), "true");
  std::ifstream in(dir / "autostart" / "Morvik.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(R"(Exec="/opt/Morvik 100%%/morvik" "--hidden")"), std::string::npos)
      << text.str();
  auto off = invoke_handler(state, "set_autostart", nlohmann::json{{"enabled", false}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->dump(), "false");
  EXPECT_FALSE(std::filesystem::exists(dir / "autostart" / "Morvik.desktop"));

  // A folder that cannot be written: the command fails with the autostart error text.
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "blocked") << "a file where the folder should be";
  ShellState blocked;
  blocked.autostart = std::make_shared<platform::XdgAutostart>(
      dir / "blocked", "Morvik", "/opt/morvik", std::vector<std::string>{"--hidden"});
  auto failed = invoke_handler(blocked, "set_autostart", nlohmann::json{{"enabled", true}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("자동실행 설정 실패: ")) << failed.error();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morvik::shell
