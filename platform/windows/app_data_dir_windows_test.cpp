// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/app_data_dir.h"

namespace morvik::platform {
namespace {

// Asks Windows directly, so the expected folder does not come from the function under test. On
// failure the path is empty, which the caller's is_absolute() check catches.
std::filesystem::path roaming_app_data() {
  PWSTR folder = nullptr;
  EXPECT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder)));
  std::filesystem::path out(folder ? folder : L"");
  ::CoTaskMemFree(folder);
  return out;
}

TEST(AppDataDirWindows, IsTheRoamingAppDataFolderJoinedWithTheIdentifier) {
  const std::filesystem::path base = roaming_app_data();
  ASSERT_TRUE(base.is_absolute()) << base;
  EXPECT_EQ(app_data_dir("app.morvik.desktop"), base / u8"app.morvik.desktop");
  // A non-ASCII name shows that the identifier's bytes are taken as UTF-8, not as the active code
  // page.
  EXPECT_EQ(app_data_dir("앱"), base / u8"앱");
}

TEST(AppDataDirWindows, RefusesAnIdentifierThatIsNotOneWindowsFolderName) {
  // Joined to the base, values such as ".." or "..\\x" would lead out of the application-data
  // folder.
  for (const char* bad :
       {"", ".", "..", "a/b", "a\\b", "..\\x", "C:x", "a?b", "a*b", "a|b", "a\"b", "a<b", "a\nb"}) {
    auto dir = app_data_dir(bad);
    EXPECT_FALSE(dir.has_value()) << bad;
  }
}

}  // namespace
}  // namespace morvik::platform
