#pragma once
// The application's data directory: where the settings file, the account's database and the error
// reports' state live.

#include <expected>
#include <filesystem>

#include "app/shell/shell_env.h"
#include "app/shell/shell_error.h"

namespace morvik::shell {

// The application data directory, created when missing. Init with the reason on failure.
std::expected<std::filesystem::path, ShellError> ensure_app_data_dir(const ShellEnv& env);

// The account's database in the data directory `dir`.
std::filesystem::path database_path(const std::filesystem::path& dir);

}  // namespace morvik::shell
