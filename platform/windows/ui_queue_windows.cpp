#include "platform/windows/ui_queue.h"

namespace morvik::platform::windows {

namespace {

constexpr UINT kRunQueued = WM_APP + 1;
constexpr const wchar_t* kClassName = L"MorvikUiQueue";

}  // namespace

std::shared_ptr<UiQueue> UiQueue::create() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kClassName;
  RegisterClassExW(&window_class);  // fails harmlessly when an earlier queue registered it
  std::shared_ptr<UiQueue> queue(new UiQueue());
  queue->window_ =
      CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!queue->window_) return nullptr;
  SetWindowLongPtrW(queue->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(queue.get()));
  return queue;
}

UiQueue::~UiQueue() {
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void UiQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (signalled_) return;
  // Should the message queue be full, the task waits for the next batch.
  signalled_ = PostMessageW(window_, kRunQueued, 0, 0) != 0;
}

void UiQueue::run_queued() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    signalled_ = false;
  }
  for (auto& task : batch) task();
}

LRESULT CALLBACK UiQueue::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunQueued) {
    if (auto* queue = reinterpret_cast<UiQueue*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
      queue->run_queued();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace morvik::platform::windows
