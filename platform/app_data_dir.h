#pragma once
// Where the application keeps its files (settings, install id, databases): the user's per-user
// application-data folder joined with the application identifier. On Linux the XDG data home
// ($XDG_DATA_HOME, else ~/.local/share); on Windows the roaming application-data folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvik::platform {

// The folder for `app_identifier` (one path component, such as "app.morvik.desktop"); it is not
// created here. Fails with a short sentence when no data home can be found or the identifier is
// not a plain folder name.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view app_identifier);

}  // namespace morvik::platform
