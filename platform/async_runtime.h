#pragma once
// The async runtime beside the main thread: a few worker threads for short tasks, and a blocking
// pool of its own for everything that waits (the network, a lock held for a whole run), which
// grows a thread whenever all of its threads are busy, so that no blocking call ever waits behind
// another and no worker is held by one. An interface: the program's runtime is portable, made of
// thread pools of our own (platform/runtime/thread_pool.h), and tests can run the tasks inline
// (platform/testing).

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/panic_guard.h"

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

// Runs `fn` on the blocking pool and waits for its end on the calling thread: its value, or the
// runtime's text when the task did not complete (it threw, was dropped, or could not be queued).
// For threads of their own; a worker that waited here would be held as long as `fn` takes.
// A task that throws is answered with its exception's text, taken on the task's own thread: the
// exception object never crosses to the waiting thread, whose copy of it would share the
// object's count with the task's thread through the C++ runtime's own code.
template <class T>
std::expected<T, std::string> run_blocking(AsyncRuntime& runtime, std::function<T()> fn) {
  using Answer = std::expected<T, std::string>;
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> done = promise->get_future();
  const bool queued = runtime.spawn_blocking([promise, fn = std::move(fn)]() mutable {
    std::optional<Answer> answer;
    try {
      answer.emplace(fn());
    } catch (...) {
      answer.emplace(
          std::unexpected("작업이 예외로 끝남: " + exception_text(std::current_exception())));
    }
    promise->set_value(std::move(*answer));
  });
  if (!queued) return std::unexpected(std::string("런타임이 작업을 받지 않음"));
  promise.reset();  // only the task holds it now: a dropped task breaks the promise
  try {
    return done.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("작업이 실행되지 않고 버려짐"));
  }
}

}  // namespace morvik::platform
