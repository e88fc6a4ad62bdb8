// install-id as the data folder may hold it: a FIFO or a link to a device in its place never holds
// start-up, and the reporter goes on with a new id in a regular file of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/core/store/testing/store_fixtures.h"
#include "app/shell/telemetry/telemetry.h"
#include "app/shell/testing/planted_files_posix.h"

namespace morvik::shell {
namespace {

using core::store::test::file_bytes;
using core::store::test::TempDir;
using test::Planted;

TEST(TelemetryPosix, AnInstallIdThatIsNoRegularFileIsReplaced) {
  const Planted cases[] = {test::planted_fifo(), test::planted_link("/dev/zero")};
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("morvik-telemetry");
    const auto file = dir.path() / u8"install-id";
    c.plant(file);
    auto made = std::async(std::launch::async, [&] {
      return Telemetry::create(dir.path(), "0.3.7", "http://127.0.0.1:9")->install_id();
    });
    const auto made_id = test::unless_held(made, file);
    if (!made_id) {
      ADD_FAILURE() << "start-up waited on install-id";
      continue;
    }
    const std::string id = *made_id;
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(file_bytes(file), id);
  }
}

}  // namespace
}  // namespace morvik::shell
