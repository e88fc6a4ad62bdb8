#include "app/shell/core_state.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace morvik::shell {
namespace {

TEST(CoreState, AHolderUnwindingByExceptionPoisonsTheSlot) {
  CoreState state;
  {
    auto guard = lock_core(state);
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(*guard);  // empty slot
  }
  EXPECT_FALSE(state.poisoned());  // a normal release does not poison

  EXPECT_THROW(
      {
        auto guard = lock_core(state);
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("panic inside the slot");
      },
      std::runtime_error);
  EXPECT_TRUE(state.poisoned());

  auto again = lock_core(state);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ShellError::lock_poisoned());
  EXPECT_EQ(again.error().text(), "코어 잠금 실패(상태 경합)");
  // The refused lock was released again: the scheduler's lock gets the slot, and so does a try.
  auto forced = std::async(std::launch::async, [&] { return state.lock_ignoring_poison().get(); });
  EXPECT_EQ(forced.get(), nullptr);
  auto tried = state.try_lock();
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error(), ShellError::lock_poisoned());
}

TEST(CoreState, AnExceptionThatStartedBeforeTheLockDoesNotPoison) {
  CoreState state;
  struct LocksWhileUnwinding {
    CoreState& s;
    ~LocksWhileUnwinding() { auto g = s.lock(); }  // a destructor run by an earlier throw
  };
  try {
    LocksWhileUnwinding l{state};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.poisoned());
}

TEST(CoreState, TryLockDoesNotWaitForAnotherHolder) {
  CoreState state;
  std::promise<void> held, release;
  std::thread holder([&] {
    auto guard = state.lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto busy = state.try_lock();
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(busy->has_value());  // "running"
  release.set_value();
  holder.join();
  auto free = state.try_lock();
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(free->has_value());
}

TEST(CoreState, AHolderSaysWhatItUsesTheEngineForUntilItLetsGo) {
  CoreState state;
  EXPECT_EQ(state.use(), SlotUse::Other);
  for (SlotUse use : {SlotUse::Run, SlotUse::Query}) {
    {
      auto guard = state.lock();
      ASSERT_TRUE(guard.has_value());
      EXPECT_EQ(state.use(), SlotUse::Other) << "a holder that has said nothing";
      guard->mark_use(use);
      EXPECT_EQ(state.use(), use);
    }
    EXPECT_EQ(state.use(), SlotUse::Other) << "the next holder starts from nothing";
  }
}

}  // namespace
}  // namespace morvik::shell
