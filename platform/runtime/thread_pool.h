#pragma once
// The program's async runtime, portable so that both systems test it: a pool of worker threads
// and a blocking pool that grows, of our own (platform/async_runtime.h is the interface).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/async_runtime.h"

namespace morvik::platform {

// Threads taking tasks from one queue, in order. A task that throws is handed to the panic
// handler and the thread goes on with the next task. Dropping the pool stops it from taking
// tasks, lets the threads finish what is queued and joins them.
class ThreadPool {
 public:
  using PanicHandler = std::function<void(const std::string& what)>;

  // Starts `threads` threads (at least one). A thread that cannot be started is left out; with
  // none started the pool refuses every task. With `max_threads` above `threads`, a task queued
  // while every thread is busy starts one more thread, up to `max_threads`; threads are kept
  // until the pool is dropped.
  ThreadPool(size_t threads, PanicHandler on_panic, size_t max_threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  bool submit(AsyncRuntime::Task task);
  size_t size() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The runtime of the program: a worker pool and a blocking pool of our own.
class ThreadPoolRuntime final : public AsyncRuntime {
 public:
  struct Options {
    size_t workers = 2;
    size_t blocking = 2;       // blocking threads started at once
    size_t blocking_max = 64;  // and at most, each started when all others are busy
    // Told about every task that ended with an exception; by default it is logged.
    ThreadPool::PanicHandler on_panic;
  };

  explicit ThreadPoolRuntime(Options options);
  ThreadPoolRuntime() : ThreadPoolRuntime(Options{}) {}

  bool spawn(Task task) override { return workers_.submit(std::move(task)); }
  bool spawn_blocking(Task task) override { return blocking_.submit(std::move(task)); }

 private:
  // The blocking pool outlives the workers, which may still be waiting for it while they drain.
  ThreadPool blocking_;
  ThreadPool workers_;
};

}  // namespace morvik::platform
