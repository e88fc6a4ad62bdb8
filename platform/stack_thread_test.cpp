// The thread with a stack of its own size: work that needs more stack than a default thread has
// (1 MiB on Windows) runs there, and the call returns only after it.

#include "platform/stack_thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace morvik::platform {
namespace {

// Fills `bytes` of this thread's stack and returns a value read from all of it.
__attribute__((noinline)) unsigned touch_stack(size_t bytes) {
  volatile unsigned char* frame = static_cast<volatile unsigned char*>(__builtin_alloca(bytes));
  for (size_t i = 0; i < bytes; i += 512) frame[i] = static_cast<unsigned char>(i >> 9);
  unsigned sum = 0;
  for (size_t i = 0; i < bytes; i += 512) sum += frame[i];
  return sum;
}

TEST(StackThread, RunsWorkNeedingSixMegabytesOfStackAndWaitsForIt) {
  constexpr size_t kBytes = 6 * 1024 * 1024;
  unsigned expected = 0;
  for (size_t i = 0; i < kBytes; i += 512) expected += static_cast<unsigned char>(i >> 9);

  unsigned sum = 0;
  std::thread::id ran_on;
  const auto done = run_on_thread_with_stack(8 * 1024 * 1024, [&] {
    ran_on = std::this_thread::get_id();
    sum = touch_stack(kBytes);
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(sum, expected);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace morvik::platform
