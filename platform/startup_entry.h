#pragma once
// The start-up entry of this platform for the program: an XDG autostart file on Linux, the Run
// key on Windows. Each platform's implementation file defines the factory.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.h"

namespace morvik::platform {

// The entry that starts `program` with `args` at log-on, named after `app_name` (the product
// name).
std::unique_ptr<AutostartEntry> make_startup_entry(std::string_view app_name,
                                                   std::filesystem::path program,
                                                   std::vector<std::string> args);

}  // namespace morvik::platform
