#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/app_data_dir.h"

namespace morvik::platform {
namespace {

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppDataDir, IsTheXdgDataHomeJoinedWithTheIdentifier) {
  EnvVar home("HOME", "/home/user");
  {
    EnvVar xdg("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(app_data_dir("app.morvik.desktop"),
              std::filesystem::path("/data/home/app.morvik.desktop"));
  }
  for (const char* unusable : {"", "relative/dir"}) {
    EnvVar xdg("XDG_DATA_HOME", unusable);
    EXPECT_EQ(app_data_dir("app.morvik.desktop"),
              std::filesystem::path("/home/user/.local/share/app.morvik.desktop"));
  }
  EnvVar xdg("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(app_data_dir("앱"), std::filesystem::path(u8"/home/user/.local/share/앱"));
}

TEST(AppDataDir, RefusesAnIdentifierThatIsNotOneFolderName) {
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\nb"}) {
    auto dir = app_data_dir(bad);
    EXPECT_FALSE(dir.has_value()) << bad;
  }
}

}  // namespace
}  // namespace morvik::platform
