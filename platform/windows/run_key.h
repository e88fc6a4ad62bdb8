#pragma once
// The start-up entry on Windows: a value of the user's Run key, named after the program and
// holding its command line. Windows platform files only.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/autostart.h"

namespace morvik::platform::windows {

// The Run key under HKEY_CURRENT_USER that Windows reads at log-on.
inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The entry named `name` under the key `key` of HKEY_CURRENT_USER that starts `program` with
// `args`.
std::unique_ptr<AutostartEntry> make_run_key_entry(std::wstring key, std::string name,
                                                   std::filesystem::path program,
                                                   std::vector<std::string> args);

}  // namespace morvik::platform::windows
