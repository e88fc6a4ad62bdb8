#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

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
      return ShowAnswer::Shown;
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->lock);

    auto second = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->lock);
    EXPECT_TRUE(second->first_copy_told);
    std::unique_lock lock(mutex);
    EXPECT_TRUE(shown_cv.wait_for(lock, std::chrono::seconds(10), [&] { return shown == 1; }));
  }
  // The first claim is gone: the next start is the first copy again.
  auto again = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->lock);
  EXPECT_FALSE(again->waited_for_earlier_copy);
  again->lock.reset();
  std::filesystem::remove_all(dir);
}

// A start while the first copy is ending (waiting for its run): it is not swallowed, it waits for
// the first copy's end and then is the first copy itself.
TEST(SingleInstance, SecondClaimWhileTheFirstIsEndingWaitsAndTakesOver) {
  const auto dir = std::filesystem::temp_directory_path() / ("morvik-instance-" + random_hex(6));
  std::promise<void> asked;
  auto first = claim_single_instance(dir, [&] {
    asked.set_value();
    return ShowAnswer::Ending;
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->lock);

  // The later start, on a thread of its own: what it claimed, once it is done.
  std::promise<void> done;
  auto second = done.get_future();
  std::unique_ptr<InstanceLock> taken;
  bool waited = false;
  std::string error;
  std::thread later([&] {
    auto claim = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
    if (claim) {
      taken = std::move(claim->lock);
      waited = claim->waited_for_earlier_copy;
    } else {
      error = claim.error();
    }
    done.set_value();
  });
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the later start waits while the first copy lives";
  first->lock.reset();  // the first copy ends
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  later.join();
  EXPECT_EQ(error, "");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(waited);

  // It answers later starts as the first copy.
  auto third = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
  ASSERT_TRUE(third) << third.error();
  EXPECT_FALSE(third->lock);
  EXPECT_TRUE(third->first_copy_told);
  taken.reset();
  std::filesystem::remove_all(dir);
}

// A first copy that says it is ending and then never lets go of its lock (it hangs while ending):
// the later start waits for it a bounded time only, then fails with a sentence that names that
// copy and says what to do; once the first copy is gone, a start is the first copy again.
TEST(SingleInstance, AFirstCopyThatNeverEndsIsWaitedForABoundedTimeAndNamed) {
  const auto dir = std::filesystem::temp_directory_path() / ("morvik-instance-" + random_hex(6));
  auto first = claim_single_instance(dir, [] { return ShowAnswer::Ending; });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->lock);

  constexpr auto kBound = std::chrono::milliseconds(1500);
  const auto started = std::chrono::steady_clock::now();
  // The later start on a thread of its own: its error, or what it claimed.
  std::promise<void> done;
  auto finished = done.get_future();
  std::string error;
  std::unique_ptr<InstanceLock> taken;
  std::thread later([&] {
    auto claim = claim_single_instance(
        dir, [] { return ShowAnswer::Shown; }, kBound);
    if (claim) {
      taken = std::move(claim->lock);
    } else {
      error = claim.error();
    }
    done.set_value();
  });
  // Generous: the bound plus the time a loaded machine needs to tell the first copy.
  const bool ended = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) first->lock.reset();  // lets a claim that waits without end go, so the test ends
  later.join();
  ASSERT_TRUE(ended) << "the later start still waits for the first copy";
  EXPECT_GE(std::chrono::steady_clock::now() - started, kBound) << "it waited first";
  ASSERT_FALSE(taken) << "the later start runs beside a first copy that still holds the lock";
  EXPECT_TRUE(std::regex_search(
      error,
      std::regex("^먼저 실행된 Morvik\\(프로세스 [1-9][0-9]*\\)이 끝나는 중이라고 답한 뒤 1초를 "
                 "기다려도 끝나지 않음 — 그 Morvik이 멈춘 것이면 .*다시 시작하세요$")))
      << error;

  first->lock.reset();
  auto again = claim_single_instance(
      dir, [] { return ShowAnswer::Shown; }, kBound);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->lock);
  again->lock.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morvik::platform
