#pragma once
// The verified exchange account as the shell records it: its masked label, and its record in the
// account's store and in the settings.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/shell/settings.h"
#include "app/shell/shell_error.h"

namespace morvik::shell {

// The first character, "***" and the last character (Unicode scalar values) of an id of 5 or more
// characters; "***" for a shorter one.
std::string mask_account_id(std::string_view account_id);

// Records a confirmed account: in its store (opened beside dir/"morvik.db" and closed again; Core
// with the core error's text on failure), then as okx_account of the settings under the settings
// lock.
std::expected<void, ShellError> persist_registered_account(const std::filesystem::path& dir,
                                                           const AccountMasked& account);

}  // namespace morvik::shell
