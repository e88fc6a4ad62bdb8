#include "app/shell/lib/command_thread.h"

#include <fmt/format.h>

#include "platform/thread_name.h"

namespace morvik::shell {

CommandThread::CommandThread(std::string name, PanicReporter on_panic)
    : name_(std::move(name)), on_panic_(std::move(on_panic)) {
  thread_ = std::thread([this] { loop(); });
}

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CommandThread::push(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void CommandThread::loop() {
  platform::set_current_thread_name(name_);
  while (true) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    guard_panic(task, "morvik_shell", fmt::format("{} 스레드의 작업이 예외로 끝남", name_),
                on_panic_);
  }
}

}  // namespace morvik::shell
