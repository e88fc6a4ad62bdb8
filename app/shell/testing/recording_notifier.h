#pragma once
// A notifier for tests: records every notification it is asked to show, and can be told to fail
// as the desktop's service does when it is not running.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/notifier.h"

namespace morvik::shell::test {

struct ShownNotification {
  core::NotifyKind kind;
  std::string message;
  friend bool operator==(const ShownNotification&, const ShownNotification&) = default;
};

class RecordingNotifier final : public Notifier {
 public:
  std::expected<void, ShellError> notify(core::NotifyKind kind, std::string_view message) override {
    std::lock_guard lock(mutex_);
    asked_.push_back({kind, std::string(message)});
    if (failure_) return std::unexpected(ShellError::notification(*failure_));
    return {};
  }
  // Every notification asked for, shown or failed.
  std::vector<ShownNotification> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ShownNotification> asked_;
  std::optional<std::string> failure_;
};

}  // namespace morvik::shell::test
