#pragma once
// The start-up entry through which the operating system starts the program at log-on, with the
// single launch argument "--hidden": the Run key on Windows, an XDG autostart file on Linux. An
// interface, so tests can use the in-memory entry (platform/testing); each platform's
// implementation file defines the factory.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The entry that starts `program` with `args` at log-on, named after `app_name` (the product
// name).
std::unique_ptr<AutostartEntry> make_startup_entry(std::string_view app_name,
                                                   std::filesystem::path program,
                                                   std::vector<std::string> args);

}  // namespace morvik::platform
