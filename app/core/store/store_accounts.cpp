// The account operations of the store and the choice of an account's database file.

#include <sqlite3.h>

#include <system_error>

#include "app/core/store/store.h"
#include "app/core/store/store_sql.h"

namespace morvik::core::store {
namespace {

using detail::prepare;

constexpr const char* kEmptyAccountDetail = "검증된 계좌 식별자가 비어 있습니다";

// Whether a file is there. A path whose metadata cannot be read for another reason than its
// absence is an error rather than "absent": treating an unreadable legacy file as missing would
// start a fresh log beside a history that may hold an unconfirmed run.
std::expected<bool, StoreError> file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const bool found = std::filesystem::exists(path, ec);
  if (ec) {
    return std::unexpected(StoreError(
        SqliteFailure{SQLITE_CANTOPEN, "unable to read database file metadata: " + ec.message()}));
  }
  return found;
}

}  // namespace

std::expected<void, StoreError> Store::upsert_account(const AccountMasked& account) {
  return detail::write_transaction(
      *conn_, Transaction::Mode::Deferred, [&]() -> std::expected<void, StoreError> {
        auto st =
            prepare(*conn_,
                    "INSERT OR REPLACE INTO account_masked "
                    "(account_id, broker, masked_label, keyring_ref) VALUES (?1, ?2, ?3, ?4)");
        if (!st) return std::unexpected(st.error());
        if (auto b = detail::bind_texts(*st, account.account_id, account.broker,
                                        account.masked_label, account.keyring_ref);
            !b) {
          return std::unexpected(b.error());
        }
        return detail::run(*st);
      });
}

std::expected<std::vector<AccountMasked>, StoreError> Store::list_accounts() {
  auto st = prepare(*conn_,
                    "SELECT account_id, broker, masked_label, keyring_ref FROM account_masked "
                    "ORDER BY account_id");
  if (!st) return std::unexpected(st.error());
  std::vector<AccountMasked> out;
  for (;;) {
    auto row = detail::step(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    AccountMasked a;
    std::string* fields[] = {&a.account_id, &a.broker, &a.masked_label, &a.keyring_ref};
    for (int i = 0; i < 4; ++i) {
      auto text = detail::text_column(*st, i);
      if (!text) return std::unexpected(text.error());
      *fields[i] = std::move(*text);
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::expected<std::optional<Date>, StoreError> Store::last_rebalance_date() {
  auto row =
      detail::first_row(*conn_, "SELECT last_rebalance_date FROM rebalance_meta WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->column_is_null(0)) return std::optional<Date>();
  auto text = detail::text_column(**row, 0);
  if (!text) return std::unexpected(text.error());
  auto date = detail::stored_date(*text);
  if (!date) return std::unexpected(date.error());
  return std::optional<Date>(*date);
}

std::expected<bool, StoreError> Store::has_any_intent_row() {
  auto n = detail::query_int(*conn_, "SELECT EXISTS (SELECT 1 FROM intent_log)");
  if (!n) return std::unexpected(n.error());
  return *n != 0;
}

std::expected<Store, StoreError> Store::open_for_account(const std::filesystem::path& db_path,
                                                         const AccountMasked& account) {
  if (account.account_id.empty() || account.broker.empty()) {
    return std::unexpected(StoreError(StoreError::Corrupt{kEmptyAccountDetail}));
  }
  const std::filesystem::path own = account_db_path(db_path, account);
  std::filesystem::path chosen = own;

  auto own_exists = file_exists(own);
  if (!own_exists) return std::unexpected(own_exists.error());
  if (!*own_exists) {
    auto legacy_exists = file_exists(db_path);
    if (!legacy_exists) return std::unexpected(legacy_exists.error());
    if (*legacy_exists) {
      // The legacy connection lives only in this block: it is closed before the chosen file is
      // opened, so at most one connection is held at a time.
      auto legacy = Store::open(db_path);
      if (!legacy) return std::unexpected(legacy.error());
      auto accounts = legacy->list_accounts();
      if (!accounts) return std::unexpected(accounts.error());
      if (accounts->size() == 1 && same_account(accounts->front(), account)) {
        chosen = db_path;
      } else if (accounts->empty() || accounts_contain(*accounts, account)) {
        auto any_intent = legacy->has_any_intent_row();
        if (!any_intent) return std::unexpected(any_intent.error());
        bool history = *any_intent;
        if (!history) {
          auto anchor = legacy->legacy_chain_anchor();
          if (!anchor) return std::unexpected(anchor.error());
          history = anchor->has_value();
        }
        if (!history) {
          auto date = legacy->last_rebalance_date();
          if (!date) return std::unexpected(date.error());
          history = date->has_value();
        }
        if (history) return std::unexpected(StoreError(StoreError::AccountUnresolved{}));
      }
      // Otherwise the legacy file belongs to other accounts and is left alone.
    }
  }

  auto store = Store::open(chosen);
  if (!store) return std::unexpected(store.error());
  auto accounts = store->list_accounts();
  if (!accounts) return std::unexpected(accounts.error());
  for (const AccountMasked& a : *accounts) {
    if (!same_account(a, account)) {
      return std::unexpected(StoreError(StoreError::AccountUnresolved{}));
    }
  }
  if (auto r = store->upsert_account(account); !r) return std::unexpected(r.error());
  return store;
}

}  // namespace morvik::core::store
