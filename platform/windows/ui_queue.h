#pragma once
// Tasks for the UI thread from any thread: a hidden message-only window of the UI thread receives
// one window message per batch and runs the queued tasks in order. What Desktop::post() and the
// page host's replies stand on. Windows platform files only.
//
// Threads: create() and the destructor on the UI thread; post() from any.

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace morvik::platform::windows {

class UiQueue {
 public:
  // The queue of the calling thread, which must run a message loop; null when its window cannot
  // be made.
  static std::shared_ptr<UiQueue> create();
  ~UiQueue();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // Runs `task` on the UI thread, after the message being handled.
  void post(std::function<void()> task);

 private:
  UiQueue() = default;
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void run_queued();

  HWND window_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool signalled_ = false;  // a message is on its way; guarded by mutex_
};

}  // namespace morvik::platform::windows
