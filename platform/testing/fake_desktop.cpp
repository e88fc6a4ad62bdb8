/*
 * Keeps window steps, the tray description and posted tasks in memory so a test can inspect them
 * and decide when the tasks run.
 */
#include "platform/testing/fake_desktop.h"

#include <algorithm>

namespace morvik::platform::test {

bool FakeWindow::step(const std::string& name, const std::function<void()>& effect) {
  steps.push_back(name);
  // A failing step leaves the window's flags as they were.
  if (std::find(failing.begin(), failing.end(), name) != failing.end()) return false;
  effect();
  return true;
}

FakeDesktop::FakeDesktop(DesktopSpec s) : spec(std::move(s)), main_window(spec.window.label) {}

DesktopWindow* FakeDesktop::window(std::string_view label) {
  return label == main_window.label() ? &main_window : nullptr;
}

std::expected<void, std::string> FakeDesktop::build_tray(const TraySpec& tray) {
  if (!tray_host) return std::unexpected("트레이를 표시할 알림 영역이 없음");
  tray_ = tray;
  return {};
}

void FakeDesktop::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(task));
}

size_t FakeDesktop::run_posted() {
  size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    // Runs unlocked, so a task may post another; that one joins the queue and runs in this same
    // call.
    task();
    ++ran;
  }
}

}  // namespace morvik::platform::test
