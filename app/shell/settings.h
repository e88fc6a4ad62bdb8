#pragma once
// The shell's settings file, settings.json in the application data directory: its record, how it
// is read (strictly: one object, each known key once and of its type) and written (pretty, every
// key of the record, through a temporary file that is flushed and renamed over the old one), the
// one process-wide lock under which every read-modify-write runs, and the start-up options read.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/store/account_masked.h"
#include "app/shell/shell_error.h"
#include "base/decimal.h"
#include "base/secret.h"

namespace morvik::shell {

using core::store::AccountMasked;

// The token_storage value of every record this program writes: the access token is in the
// credential store.
inline constexpr std::string_view kTokenStorageKeyring = "keyring";

// The settings record; every key optional (absent = null in the file). Move-only because `token`
// may hold an access token that an earlier installation left in the file; `clone` copies.
struct ShellSettings {
  std::optional<std::string> server_url;     // absent or "": the signal server is not configured
  std::optional<std::string> token_storage;  // "keyring", or a legacy value
  std::optional<SecretString> token;  // a legacy plain-text access token; never newly written
  std::optional<std::string> strategy_id;
  std::optional<bool> auto_rebalance;          // absent: off
  std::optional<std::string> budget_cap_usdt;  // decimal text as stored
  std::optional<AccountMasked> okx_account;

  ShellSettings() = default;
  ShellSettings(ShellSettings&&) noexcept = default;
  ShellSettings& operator=(ShellSettings&&) noexcept = default;
  ShellSettings clone() const;

  // True when the access token lives in the credential store (token_storage "keyring").
  bool token_in_keyring() const { return token_storage == kTokenStorageKeyring; }
};

// The file's text: "{", each key of the record (one per field, in the order of kFields in
// settings.cpp) on its own line indented by two spaces ("key": value, absent values null),
// okx_account's four keys one level deeper, "}" with no line end after it. Fails only when a text
// is not valid UTF-8 (the message names the key).
std::expected<SecretString, std::string> settings_json(const ShellSettings& settings);

// Reads the file's text. The error names the line and column (syntax) or the key (a repeated key,
// a value of the wrong type, an incomplete okx_account) and never quotes the content.
std::expected<ShellSettings, std::string> parse_settings_json(std::string_view text);

// dir / "settings.json" and the temporary file beside it, dir / "settings.json.tmp".
std::filesystem::path settings_path(const std::filesystem::path& dir);
std::filesystem::path settings_temp_path(const std::filesystem::path& dir);

// The record, nothing when there is no file, or Settings with "settings.json 읽기 실패: {}"
// (unreadable, not UTF-8) or "settings.json 파싱 실패: {}". Takes no lock.
std::expected<std::optional<ShellSettings>, ShellError> load_settings(
    const std::filesystem::path& dir);

// Replaces the file with the whole record. Settings with "settings.json 직렬화 실패: {}" or
// "settings.json 쓰기 실패: {}"; on failure settings.json keeps its earlier content. Takes no
// lock: the caller holds settings_lock() for a read-modify-write.
std::expected<void, ShellError> save_settings(const std::filesystem::path& dir,
                                              const ShellSettings& settings);

// The one process-wide settings lock. Held from before the load to after the save of every
// read-modify-write; may be taken while the runner slot is held, never the other way round; never
// held during a credential-store call.
std::mutex& settings_lock();

// One read-modify-write under settings_lock(): load (no file = every key absent), `change`, save.
// A load error is returned without writing. The saved record on success.
std::expected<ShellSettings, ShellError> update_settings(
    const std::filesystem::path& dir, const std::function<void(ShellSettings&)>& change);

// What the set-up hook reads at start-up.
struct StartupOptions {
  bool auto_rebalance = false;
  std::optional<std::string>
      budget_cap;  // the stored text, untrimmed, when it reads as a BudgetCap
};

// Reads the file without the lock; any failure, or no file, gives off and no cap. Never fails.
StartupOptions load_startup_options(const std::filesystem::path& dir);

}  // namespace morvik::shell
