// install-id as the data folder may hold it: a FIFO or a link to a device in its place never holds
// start-up, and the reporter goes on with a new id in a regular file of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "app/core/store/store_test_support.h"
#include "app/shell/telemetry/telemetry.h"

namespace morvik::shell {
namespace {

using core::store::testing::file_bytes;
using core::store::testing::TempDir;

TEST(TelemetryPosix, AnInstallIdThatIsNoRegularFileIsReplaced) {
  const struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> plant;
  } cases[] = {
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("morvik-telemetry");
    const auto file = dir.path() / u8"install-id";
    c.plant(file);
    auto made = std::async(std::launch::async, [&] {
      return Telemetry::create(dir.path(), "0.3.7", "http://127.0.0.1:9")->install_id();
    });
    if (made.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
      const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);  // let the read go
      if (writer >= 0) ::close(writer);
      made.wait();
      ADD_FAILURE() << "start-up waited on install-id";
      continue;
    }
    const std::string id = made.get();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(file_bytes(file), id);
  }
}

}  // namespace
}  // namespace morvik::shell
