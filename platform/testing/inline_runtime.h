#pragma once
// An async runtime for tests that runs every task at once on the calling thread, or refuses it.

#include <atomic>

#include "platform/async_runtime.h"

namespace morvik::platform::test {

class InlineRuntime final : public AsyncRuntime {
 public:
  bool spawn(Task task) override {
    if (refuse_tasks) return false;
    ++spawned;
    task();
    return true;
  }
  bool spawn_blocking(Task task) override {
    if (refuse_blocking) return false;
    ++spawned_blocking;
    task();
    return true;
  }

  std::atomic<bool> refuse_tasks = false;
  std::atomic<bool> refuse_blocking = false;
  std::atomic<int> spawned = 0;
  std::atomic<int> spawned_blocking = 0;
};

}  // namespace morvik::platform::test
