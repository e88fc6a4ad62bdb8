#include "platform/runtime/thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"

namespace morvik::platform {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<AsyncRuntime::Task> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
  size_t max_threads = 0;
  size_t idle = 0;  // threads not running a task (a thread just started included)
  PanicHandler on_panic;

  // With the mutex held: starts one more thread; false when none could be started.
  bool start_thread() {
    ++idle;
    try {
      threads.emplace_back([this] { work(); });
      return true;
    } catch (const std::system_error& e) {
      --idle;
      logger("morvik_shell")->error("작업 스레드 시작 실패: {}", e.what());
      return false;
    }
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping and drained
      AsyncRuntime::Task task = std::move(queue.front());
      queue.pop_front();
      --idle;
      lock.unlock();
      try {
        task();
      } catch (...) {
        const std::string what = exception_text(std::current_exception());
        try {
          on_panic(what);
        } catch (...) {
        }
      }
      task = nullptr;  // what it holds goes before the thread counts as idle again
      lock.lock();
      ++idle;
    }
  }
};

ThreadPool::ThreadPool(size_t threads, PanicHandler on_panic, size_t max_threads)
    : state_(std::make_shared<State>()) {
  state_->on_panic = on_panic ? std::move(on_panic) : [](const std::string& what) {
    logger("morvik_shell")->error("비동기 작업이 예외로 끝남: {}", what);
  };
  if (threads == 0) threads = 1;
  state_->max_threads = std::max(threads, max_threads);
  std::lock_guard lock(state_->mutex);
  for (size_t i = 0; i < threads; ++i) {
    if (!state_->start_thread()) break;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (auto& t : state_->threads) t.join();
}

bool ThreadPool::submit(AsyncRuntime::Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || state_->threads.empty()) return false;
    state_->queue.push_back(std::move(task));
    // Every idle thread takes one queued task; a task beyond them gets a thread of its own.
    if (state_->queue.size() > state_->idle && state_->threads.size() < state_->max_threads)
      state_->start_thread();
  }
  state_->wake.notify_one();
  return true;
}

size_t ThreadPool::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

ThreadPoolRuntime::ThreadPoolRuntime(Options options)
    : blocking_(options.blocking, options.on_panic, options.blocking_max),
      workers_(options.workers, options.on_panic) {}

}  // namespace morvik::platform
