// A process saving settings is killed with SIGKILL at random moments: settings.json is always one
// of the records whole, never empty or cut.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "app/core/store/testing/store_fixtures.h"
#include "app/shell/settings.h"

namespace morvik::shell {
namespace {

ShellSettings record(int n) {
  ShellSettings s;
  // The padding is 1 byte for record 0 and 701 bytes for record 1, so the two files differ in
  // length and a cut or a mix of them equals neither text.
  s.server_url = "https://signal.example/" + std::string(static_cast<size_t>(n * 700 + 1), 'u');
  s.token_storage = "keyring";
  s.strategy_id = n == 0 ? "value_tilt_k10" : "momentum_only_k10";
  s.auto_rebalance = n == 1;
  s.budget_cap_usdt = std::to_string(100 + n);
  s.okx_account = AccountMasked{"1234567" + std::to_string(n), "okx", "1***7", "okx-api-key"};
  return s;
}

TEST(SettingsCrash, KilledWhileSavingLeavesAWholeRecord) {
  core::store::test::TempDir dir("morvik-settings-crash");
  const std::string texts[] = {settings_json(record(0))->str(), settings_json(record(1))->str()};
  // The parent saves once first, so a child killed before its first rename still leaves a whole
  // file to compare.
  ASSERT_TRUE(save_settings(dir.path(), record(0)));
  std::mt19937 random(20240305);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        // The child saves records 0 and 1 in turn until it is killed. A failed save exits with 3,
        // which WIFSIGNALED below tells apart from SIGKILL; _exit skips the exit handlers
        // inherited from the test program.
        if (!save_settings(dir.path(), record(i % 2))) _exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << status;

    const std::string now = core::store::test::file_bytes(settings_path(dir.path()));
    ASSERT_TRUE(now == texts[0] || now == texts[1])
        << "round " << round << ": " << now.size() << " bytes";
    // The kill may leave a partly written temporary file, which must hinder neither this load nor
    // the next round's saves.
    auto loaded = load_settings(dir.path());
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  }
}

}  // namespace
}  // namespace morvik::shell
