#pragma once
// An in-memory start-up entry for tests: present or not, and each operation can be told to fail.

#include <mutex>
#include <optional>
#include <string>

#include "platform/autostart.h"

namespace morvik::platform::test {

class MemoryAutostart final : public AutostartEntry {
 public:
  enum class Operation { Enable, Disable, Query };

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  // From now on `op` fails with the text (nullopt: it succeeds again).
  void fail(Operation op, std::optional<std::string> text);
  bool present() const;

 private:
  mutable std::mutex mutex_;
  bool present_ = false;
  std::optional<std::string> failures_[3];
};

}  // namespace morvik::platform::test
