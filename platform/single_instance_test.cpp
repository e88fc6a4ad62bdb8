#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"

namespace morvik::platform {
namespace {

TEST(SingleInstance, SecondClaimAsksTheFirstToShowItsWindow) {
  const auto dir = std::filesystem::temp_directory_path() / ("morvik-instance-" + random_hex(6));
  std::mutex mutex;
  std::condition_variable shown_cv;
  int shown = 0;
  {
    auto first = claim_single_instance(dir, [&] {
      std::lock_guard lock(mutex);
      ++shown;
      shown_cv.notify_all();
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->lock);

    auto second = claim_single_instance(dir, [] {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->lock);
    EXPECT_TRUE(second->first_copy_told);
    std::unique_lock lock(mutex);
    EXPECT_TRUE(shown_cv.wait_for(lock, std::chrono::seconds(10), [&] { return shown == 1; }));
  }
  // The first claim is gone: the next start is the first copy again.
  auto again = claim_single_instance(dir, [] {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->lock);
  again->lock.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morvik::platform
