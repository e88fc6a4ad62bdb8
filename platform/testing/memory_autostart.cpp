/*
 * Keeps the start-up entry as a flag under a mutex; each operation first looks up its own failure
 * slot and touches the flag only when that is empty.
 */
#include "platform/testing/memory_autostart.h"

#include <utility>

namespace morvik::platform::test {

std::expected<void, std::string> MemoryAutostart::enable() {
  std::lock_guard lock(mutex_);
  if (auto& f = failures_[static_cast<int>(Operation::Enable)]) return std::unexpected(*f);
  present_ = true;
  return {};
}

std::expected<void, std::string> MemoryAutostart::disable() {
  std::lock_guard lock(mutex_);
  // The failure stays set, so repeated calls fail alike and an enabled entry remains enabled.
  if (auto& f = failures_[static_cast<int>(Operation::Disable)]) return std::unexpected(*f);
  present_ = false;
  return {};
}

std::expected<bool, std::string> MemoryAutostart::is_enabled() {
  std::lock_guard lock(mutex_);
  if (auto& f = failures_[static_cast<int>(Operation::Query)]) return std::unexpected(*f);
  return present_;
}

void MemoryAutostart::fail(Operation op, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  // The enum's values 0 to 2 index the three slots.
  failures_[static_cast<int>(op)] = std::move(text);
}

bool MemoryAutostart::present() const {
  std::lock_guard lock(mutex_);
  return present_;
}

}  // namespace morvik::platform::test
