#pragma once
// A desktop framework without a display, for tests of the shell's window, tray and bridge logic:
// the window is a record of what was done to it, the tray a record of its description, posted
// tasks run when the test says, and the handlers it was built with are there to be called as the
// user would.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace morvik::platform::test {

class FakeWindow final : public DesktopWindow {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string_view label() const override { return label_; }
  bool show() override {
    return step("show", [this] { visible_ = true; });
  }
  bool hide() override {
    return step("hide", [this] { visible_ = false; });
  }
  bool unminimize() override {
    return step("unminimize", [this] { minimized = false; });
  }
  bool focus() override {
    return step("focus", [] {});
  }
  bool visible() const override { return visible_; }

  // Every step taken, in order ("show", "unminimize", "focus", "hide").
  std::vector<std::string> steps;
  // Steps that fail (they are still recorded).
  std::vector<std::string> failing;
  bool minimized = false;

 private:
  bool step(const std::string& name, const std::function<void()>& effect);
  std::string label_;
  bool visible_ = true;
};

class FakeDesktop final : public Desktop {
 public:
  explicit FakeDesktop(DesktopSpec spec);

  DesktopWindow* window(std::string_view label) override;
  std::expected<void, std::string> build_tray(const TraySpec& spec) override;
  bool tray_available() const override { return tray_ && tray_host; }
  bool confirm(std::string_view question) override {
    questions.emplace_back(question);
    return confirm_answer;
  }
  void post(std::function<void()> task) override;
  void quit(int exit_code) override { quit_code = exit_code; }
  int run() override { return quit_code.value_or(0); }

  // Runs the tasks posted so far; returns how many ran.
  size_t run_posted();

  DesktopSpec spec;
  FakeWindow main_window;
  // Whether a tray host exists: without one, build_tray fails.
  bool tray_host = true;
  std::optional<TraySpec> tray_;
  std::optional<int> quit_code;
  // Every question confirm() asked, and the answer it gives.
  std::vector<std::string> questions;
  bool confirm_answer = true;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace morvik::platform::test
