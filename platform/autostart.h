#pragma once
// The start-up entry through which the operating system starts the program at log-on, with the
// single launch argument "--hidden": the Run key on Windows, an XDG autostart file on Linux. An
// interface, so tests can use the in-memory entry (platform/testing).

#include <expected>
#include <string>

namespace morvik::platform {

class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;
  // Adds the entry (replacing an earlier one); the error is the facility's text.
  virtual std::expected<void, std::string> enable() = 0;
  // Removes the entry; an entry that is not there counts as removed.
  virtual std::expected<void, std::string> disable() = 0;
  // Whether the entry is present now.
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

}  // namespace morvik::platform
