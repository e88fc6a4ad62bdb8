#pragma once
// The async runtime beside the main thread: a few worker threads for short tasks, and a blocking
// pool of its own for everything that waits (the network, a lock held for a whole run), which
// grows a thread whenever all of its threads are busy, so that no blocking call ever waits behind
// another and no worker is held by one. An interface, so tests can run the tasks inline
// (platform/testing).

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

namespace morvik::platform {

class AsyncRuntime {
 public:
  using Task = std::function<void()>;
  virtual ~AsyncRuntime() = default;

  // Queues the task for a worker. False when the runtime takes no more tasks (it is shutting
  // down, or a thread could not be started); the task is then dropped without running.
  virtual bool spawn(Task task) = 0;
  // Queues a blocking call for the blocking pool, with the same contract.
  virtual bool spawn_blocking(Task task) = 0;
};

// The text of an exception that ended a task, for logs and error texts.
std::string exception_text(const std::exception_ptr& error);

// Runs `fn` on the blocking pool and waits for its end on the calling thread: its value, or the
// runtime's text when the task did not complete (it threw, was dropped, or could not be queued).
// For threads of their own; a worker that waited here would be held as long as `fn` takes.
template <class T>
std::expected<T, std::string> run_blocking(AsyncRuntime& runtime, std::function<T()> fn) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> done = promise->get_future();
  const bool queued = runtime.spawn_blocking([promise, fn = std::move(fn)]() mutable {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!queued) return std::unexpected(std::string("런타임이 작업을 받지 않음"));
  promise.reset();  // only the task holds it now: a dropped task breaks the promise
  try {
    return done.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("작업이 실행되지 않고 버려짐"));
  } catch (...) {
    return std::unexpected("작업이 예외로 끝남: " + exception_text(std::current_exception()));
  }
}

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
