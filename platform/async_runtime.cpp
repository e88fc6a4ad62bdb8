#include "platform/async_runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"

namespace morvik::platform {

std::string exception_text(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "알 수 없는 예외";
}

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<AsyncRuntime::Task> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
  PanicHandler on_panic;

  void work() {
    for (;;) {
      AsyncRuntime::Task task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping and drained
        task = std::move(queue.front());
        queue.pop_front();
      }
      try {
        task();
      } catch (...) {
        const std::string what = exception_text(std::current_exception());
        try {
          on_panic(what);
        } catch (...) {
        }
      }
    }
  }
};

ThreadPool::ThreadPool(size_t threads, PanicHandler on_panic) : state_(std::make_shared<State>()) {
  state_->on_panic = on_panic ? std::move(on_panic) : [](const std::string& what) {
    logger("morvik_shell")->error("비동기 작업이 예외로 끝남: {}", what);
  };
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) {
    try {
      state_->threads.emplace_back([s = state_.get()] { s->work(); });
    } catch (const std::system_error& e) {
      logger("morvik_shell")->error("작업 스레드 시작 실패: {}", e.what());
      break;
    }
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
  }
  state_->wake.notify_one();
  return true;
}

size_t ThreadPool::size() const { return state_->threads.size(); }

ThreadPoolRuntime::ThreadPoolRuntime(Options options)
    : blocking_(options.blocking, options.on_panic), workers_(options.workers, options.on_panic) {}

}  // namespace morvik::platform
