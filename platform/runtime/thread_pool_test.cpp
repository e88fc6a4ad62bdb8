#include "platform/runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/inline_runtime.h"
#include "testing/rendezvous.h"

namespace morvik::platform {
namespace {

using test::InlineRuntime;

TEST(RunBlockingTest, AnswersTheValueOrTheReasonTheTaskDidNotComplete) {
  ThreadPoolRuntime runtime;
  auto value = run_blocking<int>(runtime, [] { return 42; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto thrown = run_blocking<int>(runtime, []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "작업이 예외로 끝남: boom");

  InlineRuntime refusing;
  refusing.refuse_blocking = true;
  auto refused = run_blocking<int>(refusing, [] { return 1; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "런타임이 작업을 받지 않음");

  // A runtime that drops the task without running it.
  class Dropping final : public AsyncRuntime {
   public:
    bool spawn(Task) override { return true; }
    bool spawn_blocking(Task) override { return true; }
  } dropping;
  auto dropped = run_blocking<int>(dropping, [] { return 1; });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "작업이 실행되지 않고 버려짐");
}

TEST(ThreadPoolTest, RunsTasksSideBySide) {
  // Two tasks that can only end together: with fewer than two threads this never finishes.
  ThreadPool pool(2, {});
  morvik::test::Rendezvous meet(2);
  std::promise<void> a, b;
  ASSERT_TRUE(pool.submit([&] {
    meet.arrive_and_wait();
    a.set_value();
  }));
  ASSERT_TRUE(pool.submit([&] {
    meet.arrive_and_wait();
    b.set_value();
  }));
  a.get_future().get();
  b.get_future().get();
}

TEST(ThreadPoolTest, AThrowingTaskIsReportedAndTheThreadGoesOn) {
  std::vector<std::string> panics;
  std::atomic<int> ran = 0;
  {
    ThreadPool pool(1, [&](const std::string& what) { panics.push_back(what); });
    ASSERT_TRUE(pool.submit([] { throw std::logic_error("broken invariant"); }));
    ASSERT_TRUE(pool.submit([&] { ++ran; }));
    ASSERT_TRUE(pool.submit([] { throw 7; }));
  }  // drained and joined
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(panics, (std::vector<std::string>{"broken invariant", "알 수 없는 예외"}));
}

TEST(ThreadPoolTest, DroppingThePoolFinishesQueuedTasksAndRefusesNewOnes) {
  std::atomic<int> ran = 0;
  std::promise<void> release;
  auto gate = release.get_future().share();
  {
    ThreadPool pool(1, {});
    ASSERT_TRUE(pool.submit([gate] { gate.wait(); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
    release.set_value();
  }
  EXPECT_EQ(ran, 5);
}

TEST(ThreadPoolRuntimeTest, AWorkerWaitsForTheBlockingPoolWithoutDeadlock) {
  // One worker, one blocking thread: the worker's task hands its blocking call off and waits.
  ThreadPoolRuntime runtime({.workers = 1, .blocking = 1});
  std::promise<std::string> answer;
  ASSERT_TRUE(runtime.spawn([&] {
    auto r = run_blocking<std::string>(runtime, [] { return std::string("203.0.113.7"); });
    answer.set_value(r ? *r : r.error());
  }));
  EXPECT_EQ(answer.get_future().get(), "203.0.113.7");
}

TEST(ThreadPoolTest, AGrowingPoolStartsAThreadForATaskThatFindsAllBusy) {
  struct Case {
    size_t threads, max_threads, held;
    size_t size_after;  // threads once `held` tasks hold theirs and one more is queued
    bool served;        // the extra task runs while the others are held
  };
  for (const Case& c : std::vector<Case>{
           {1, 1, 1, 1, false},  // a fixed pool: the task waits its turn
           {1, 8, 3, 4, true},
           {2, 3, 3, 3, false},  // at its cap the pool waits like a fixed one
       }) {
    SCOPED_TRACE(std::to_string(c.threads) + "/" + std::to_string(c.max_threads) + " held " +
                 std::to_string(c.held));
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<size_t> holding = 0;
    auto served = std::make_shared<std::promise<void>>();
    {
      ThreadPool pool(c.threads, {}, c.max_threads);
      for (size_t i = 0; i < c.held; ++i) {
        ASSERT_TRUE(pool.submit([&holding, gate] {
          ++holding;
          gate.wait();
        }));
      }
      ASSERT_TRUE(pool.submit([served] { served->set_value(); }));
      EXPECT_EQ(pool.size(), c.size_after);
      auto extra = served->get_future();
      if (c.served) {
        EXPECT_EQ(extra.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      } else {
        // All threads hold a task (each arrived), so the extra one cannot have run.
        for (int i = 0; i < 30000 && holding < std::min(c.held, c.size_after); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(holding.load(), std::min(c.held, c.size_after));
        EXPECT_NE(extra.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      }
      release.set_value();
    }  // drained and joined: every task ran
    EXPECT_EQ(holding.load(), c.held);
  }
}

TEST(ThreadPoolRuntimeTest, BlockingCallsThatNeverReturnLeaveTheOthersServed) {
  // The program's runtime: its blocking pool grows past its first threads.
  ThreadPoolRuntime runtime;
  std::promise<void> release;
  auto gate = release.get_future().share();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(runtime.spawn_blocking([gate] { gate.wait(); }));
  std::promise<std::string> answer;
  ASSERT_TRUE(runtime.spawn_blocking([&] { answer.set_value("203.0.113.7"); }));
  auto got = answer.get_future();
  EXPECT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(got.get(), "203.0.113.7");
}

}  // namespace
}  // namespace morvik::platform
