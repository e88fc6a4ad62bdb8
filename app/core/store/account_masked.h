#pragma once
// The verified exchange account that a database file belongs to, and the file that holds it.

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "base/json.h"

namespace morvik::core::store {

// The verified exchange account: its id, the broker ("okx"), the id as shown to the user and the
// credential-store entry of its API key. Stored as a row of `account_masked` and, in the settings,
// as a JSON object with the four keys in this order.
struct AccountMasked {
  std::string account_id;
  std::string broker;
  std::string masked_label;
  std::string keyring_ref;

  friend bool operator==(const AccountMasked&, const AccountMasked&) = default;
};

// Same account: equal `account_id` and `broker`, byte for byte (label and key reference ignored).
bool same_account(const AccountMasked& a, const AccountMasked& b);
// True when an element of the list is the same account.
bool accounts_contain(std::span<const AccountMasked> accounts, const AccountMasked& account);

// {"account_id":..,"broker":..,"masked_label":..,"keyring_ref":..} in this order.
OrderedJson account_masked_json(const AccountMasked& account);
// Reads that object: all four keys must be strings; other keys are ignored.
std::expected<AccountMasked, std::string> account_masked_from_json(const Json& value);

// The 64 lowercase hex digits of SHA-256 over broker, one NUL byte and account id.
std::string account_file_hex(const AccountMasked& account);
// The account's own database file beside `db_path`: "{stem}-{hex}.db" in the directory of
// `db_path`, the stem being that of `db_path` ("morvik" when it has none, when it is not valid
// UTF-8, or when it is "." or ".." or holds a path separator, ":" or NUL). The account id only
// enters the name as hex digits, so it can never choose another directory.
std::filesystem::path account_db_path(const std::filesystem::path& db_path,
                                      const AccountMasked& account);

}  // namespace morvik::core::store
