#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

// Two starts behind one ending copy: once it ends, one of them takes the lock, and the other asks
// that one for its window instead of waiting for (and then naming) a process that is gone.
TEST(SingleInstance, TwoStartsBehindAnEndingCopyEndAsFirstCopyAndAsToldOne) {
  const auto dir = std::filesystem::temp_directory_path() / ("morvik-instance-" + random_hex(6));
  std::mutex mutex;
  std::condition_variable cv;
  int asked = 0;
  auto first = claim_single_instance(dir, [&] {
    std::lock_guard lock(mutex);
    ++asked;
    cv.notify_all();
    return ShowAnswer::Ending;
  });
  ASSERT_TRUE(first && first->lock) << (first ? "no lock" : first.error());
  struct Later {
    std::unique_ptr<InstanceLock> lock;
    bool told = false;
    std::string error;
  } later[2];
  std::vector<std::thread> threads;
  for (Later& one : later) {
    threads.emplace_back([&dir, &one] {
      auto claim = claim_single_instance(
          dir, [] { return ShowAnswer::Shown; }, std::chrono::seconds(20));
      if (!claim) {
        one.error = claim.error();
        return;
      }
      one.lock = std::move(claim->lock);
      one.told = claim->first_copy_told;
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return asked == 2; }));
  }
  first->lock.reset();  // the ending copy is gone
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(later[0].error + later[1].error, "");
  EXPECT_EQ((later[0].lock != nullptr) + (later[1].lock != nullptr), 1) << "one first copy";
  EXPECT_EQ(later[0].told + later[1].told, 1) << "the other asked the new first copy";
  for (Later& one : later) one.lock.reset();
  std::filesystem::remove_all(dir);
}

// The claim's decisions over a scripted system: who holds the lock until when, and what the
// holder answers. Time passes only by the claim's own pauses.
class ScriptedSeat final : public InstanceSeat {
 public:
  struct Holder {
    std::chrono::milliseconds until;  // lets go of the lock then
    unsigned long pid;
    std::optional<ShowAnswer> answer;  // nothing: it cannot be reached
  };
  explicit ScriptedSeat(std::vector<Holder> holders) : holders_(std::move(holders)) {
    for (const Holder& h : holders_) notes_.push_back(instance_note(h.pid));
  }

  std::expected<std::unique_ptr<InstanceLock>, std::string> try_lock() override {
    if (holder()) return nullptr;
    return std::make_unique<InstanceLock>();
  }
  std::optional<ShowAnswer> ask_holder() override {
    return holder() ? holder()->answer : std::nullopt;
  }
  std::string holder_note() override {
    return holder() ? notes_[static_cast<size_t>(holder() - holders_.data())] : std::string();
  }
  std::string end_copy_advice(unsigned long pid) override {
    return "advice for " + std::to_string(pid);
  }
  std::string_view unreachable_places() override { return "elsewhere"; }
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(elapsed_);
  }
  void pause(std::chrono::milliseconds pause) override { elapsed_ += pause; }

  std::chrono::milliseconds elapsed() const { return elapsed_; }

 private:
  const Holder* holder() const {
    for (const Holder& h : holders_)
      if (elapsed_ < h.until) return &h;
    return nullptr;
  }

  std::vector<Holder> holders_;
  std::vector<std::string> notes_;  // what each holder wrote down
  std::chrono::milliseconds elapsed_{0};
};

TEST(SingleInstance, TheClaimFollowsTheHolderItFindsAndSaysWhatItFound) {
  using std::chrono::milliseconds;
  constexpr milliseconds kForever{1'000'000'000};
  const struct {
    const char* name;
    std::vector<ScriptedSeat::Holder> holders;
    const char* outcome;  // "lock", "told", or how the error begins
    milliseconds at_least, at_most;
  } cases[] = {
      {"a holder that shows its window",
       {{kForever, 100, ShowAnswer::Shown}},
       "told",
       milliseconds(0),
       milliseconds(0)},
      {"a holder this start cannot reach, for good",
       {{kForever, 100, std::nullopt}},
       "실행 중인 Morvik(프로세스 100)에 닿지 않아 그 창을 앞으로 가져올 수 없음 — elsewhere에서 "
       "실행 중이거나 응답하지 않는 것이면 그 Morvik을 끝낸 뒤 다시 시작하세요",
       milliseconds(3000),
       milliseconds(3100)},
      {"a holder this start cannot reach that ends after 1 s",
       {{milliseconds(1000), 100, std::nullopt}},
       "lock",
       milliseconds(1000),
       milliseconds(1100)},
      {"an ending holder that ends after 5 s",
       {{milliseconds(5000), 100, ShowAnswer::Ending}},
       "lock",
       milliseconds(5000),
       milliseconds(5100)},
      {"an ending holder that never ends",
       {{kForever, 100, ShowAnswer::Ending}},
       "먼저 실행된 Morvik(프로세스 100)이 끝나는 중이라고 답한 뒤 40초를 기다려도 끝나지 않음 — "
       "advice for 100",
       milliseconds(40000),
       milliseconds(40100)},
      {"another start takes the lock after the ending holder and shows its window",
       {{milliseconds(2000), 100, ShowAnswer::Ending}, {kForever, 200, ShowAnswer::Shown}},
       "told",
       milliseconds(2000),
       milliseconds(2100)},
      {"another start takes the lock after the ending holder and is ending as well",
       {{milliseconds(2000), 100, ShowAnswer::Ending}, {kForever, 200, ShowAnswer::Ending}},
       "먼저 실행된 Morvik(프로세스 200)이 끝나는 중이라고",
       milliseconds(40000),
       milliseconds(40100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSeat seat(c.holders);
    auto claim = claim_with(seat, {});
    std::string outcome;
    if (!claim) {
      outcome = claim.error();
    } else if (claim->lock) {
      outcome = "lock";
      EXPECT_TRUE(claim->waited_for_earlier_copy);
    } else {
      outcome = claim->first_copy_told ? "told" : "neither told nor locked";
    }
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    EXPECT_GE(seat.elapsed(), c.at_least);
    EXPECT_LE(seat.elapsed(), c.at_most);
  }
}

}  // namespace
}  // namespace morvik::platform
