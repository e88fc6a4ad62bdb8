#include "app/shell/lib/access_table.h"

#include <gtest/gtest.h>

#include <set>

namespace morvik::shell {
namespace {

TEST(AccessTable, CataloguesAndTheMainGrantHaveTheirSizes) {
  // facility -> (catalogue, default set)
  const std::map<std::string, std::pair<size_t, size_t>> sizes = {
      {"app", {15, 8}},     {"event", {4, 4}},     {"image", {5, 5}},          {"menu", {22, 22}},
      {"path", {8, 8}},     {"resources", {1, 1}}, {"tray", {12, 12}},         {"webview", {18, 4}},
      {"window", {78, 28}}, {"autostart", {3, 3}}, {"notification", {16, 16}}, {"updater", {4, 4}},
  };
  size_t commands = 0, defaults = 0;
  for (const FacilityCatalogue& f : facility_catalogues()) {
    ASSERT_TRUE(sizes.contains(f.name)) << f.name;
    EXPECT_EQ(f.commands.size(), sizes.at(f.name).first) << f.name;
    EXPECT_EQ(f.default_set.size(), sizes.at(f.name).second) << f.name;
    EXPECT_EQ(std::set<std::string>(f.commands.begin(), f.commands.end()).size(), f.commands.size())
        << f.name << " names a command twice";
    for (const std::string& d : f.default_set)
      EXPECT_NE(std::find(f.commands.begin(), f.commands.end(), d), f.commands.end()) << d;
    EXPECT_EQ(catalogue_permissions(f).size(), 2 * f.commands.size());
    commands += f.commands.size();
    defaults += f.default_set.size();
  }
  EXPECT_EQ(commands, 186u);
  EXPECT_EQ(defaults, 115u);
  const AccessTable table = AccessTable::expand(main_window_grant());
  EXPECT_EQ(table.size(), 111u);
  for (const auto& [facility, command] : table.entries()) EXPECT_NE(facility, "updater");
}

TEST(AccessTable, AdmitsExactlyTheMainWindowsLocalCalls) {
  const AccessTable table = AccessTable::expand(main_window_grant());
  const struct {
    const char* label;
    bool local;
    const char* facility;
    const char* command;
    bool admitted;
  } cases[] = {
      {"main", true, "notification", "notify", true},
      {"main", true, "notification", "show", true},
      {"main", true, "window", "show", false},  // same name, other facility
      {"main", true, "autostart", "enable", true},
      {"main", true, "window", "internal_toggle_maximize", true},
      {"main", true, "window", "is_visible", true},
      {"main", true, "window", "close", false},
      {"main", true, "window", "hide", false},
      {"main", true, "window", "set_size", false},
      {"main", true, "window", "set_title", false},
      {"main", true, "webview", "create_webview", false},
      {"main", true, "app", "default_window_icon", false},
      {"main", true, "app", "version", true},
      {"main", true, "updater", "check", false},
      {"main", true, "updater", "download", false},
      {"main", true, "updater", "install", false},
      {"main", true, "updater", "download_and_install", false},
      {"main", true, "nonexistent", "notify", false},
      {"main", true, "notification", "", false},
      {"other", true, "notification", "notify", false},
      {"main2", true, "notification", "notify", false},
      {"", true, "notification", "notify", false},
      {"main", false, "notification", "notify", false},
      {"main", false, "app", "version", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admits(table, {c.label, c.local, c.facility, c.command}), c.admitted)
        << c.label << (c.local ? " local " : " remote ") << c.facility << "." << c.command;
}

TEST(AccessTable, LabelPatterns) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "mainx"));
  EXPECT_FALSE(label_matches("main", "xmain"));
  EXPECT_TRUE(label_matches("*", "anything"));
  EXPECT_TRUE(label_matches("ma*", "main"));
  EXPECT_TRUE(label_matches("*n", "main"));
  EXPECT_FALSE(label_matches("m*x", "main"));
}

}  // namespace
}  // namespace morvik::shell
