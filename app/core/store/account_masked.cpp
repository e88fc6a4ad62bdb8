/*
 * Carries a verified account to and from JSON and derives the name of its database file. Broker
 * and account id alone decide identity, both when accounts are compared and when the name is
 * hashed, so a new label or key reference leads to the same file. The path is built from a checked
 * stem, the hash and a fixed extension.
 */
#include "app/core/store/account_masked.h"

#include <algorithm>
#include <string_view>

#include "base/crypto.h"
#include "base/utf8.h"

namespace morvik::core::store {
namespace {

constexpr const char* kDefaultStem = "morvik";

std::string file_stem_or_default(const std::filesystem::path& db_path) {
  const std::filesystem::path name = db_path.filename();
  if (name.empty() || name == "." || name == "..") return kDefaultStem;
  std::string stem;
  // Where paths are wide strings the conversion can throw; where they are bytes it copies them
  // unchecked, hence the UTF-8 test below.
  try {
    const std::u8string u8 = name.stem().u8string();
    stem.assign(u8.begin(), u8.end());
  } catch (const std::exception&) {
    return kDefaultStem;  // not representable as UTF-8
  }
  // The explicit length 4 keeps the NUL in the searched set; without it the literal would end
  // there.
  if (stem.empty() || stem == "." || stem == ".." || !utf8_valid(stem) ||
      stem.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    return kDefaultStem;
  }
  return stem;
}

}  // namespace

bool same_account(const AccountMasked& a, const AccountMasked& b) {
  return a.account_id == b.account_id && a.broker == b.broker;
}

bool accounts_contain(std::span<const AccountMasked> accounts, const AccountMasked& account) {
  return std::any_of(accounts.begin(), accounts.end(),
                     [&](const AccountMasked& a) { return same_account(a, account); });
}

OrderedJson account_masked_json(const AccountMasked& account) {
  OrderedJson j = OrderedJson::object();
  j["account_id"] = account.account_id;
  j["broker"] = account.broker;
  j["masked_label"] = account.masked_label;
  j["keyring_ref"] = account.keyring_ref;
  return j;
}

std::expected<AccountMasked, std::string> account_masked_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  AccountMasked out;
  // The first missing or non-string field in this order ends the read and is named in the error.
  // Empty strings are accepted.
  const std::pair<const char*, std::string*> fields[] = {{"account_id", &out.account_id},
                                                         {"broker", &out.broker},
                                                         {"masked_label", &out.masked_label},
                                                         {"keyring_ref", &out.keyring_ref}};
  for (const auto& [key, target] : fields) {
    const auto it = value.find(key);
    if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!it->is_string()) return std::unexpected(std::string("field `") + key + "` not a string");
    *target = it->get<std::string>();
  }
  return out;
}

std::string account_file_hex(const AccountMasked& account) {
  std::string material = account.broker;
  // Keeps the two parts apart: without it broker "ab" with id "c" and broker "a" with id "bc"
  // would both hash "abc".
  material.push_back('\0');
  material += account.account_id;
  return hex_lower(sha256(std::string_view(material)));
}

// "data/main.db" gives "data/main-{hex}.db"; a bare "main.db" has an empty parent, so the result
// stays relative. The extension of `db_path` is not carried over.
std::filesystem::path account_db_path(const std::filesystem::path& db_path,
                                      const AccountMasked& account) {
  const std::string name = file_stem_or_default(db_path) + "-" + account_file_hex(account) + ".db";
  return db_path.parent_path() / std::filesystem::path(std::u8string(name.begin(), name.end()));
}

}  // namespace morvik::core::store
