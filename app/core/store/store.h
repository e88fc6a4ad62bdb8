#pragma once
// The SQLite store of one verified exchange account: schema and migrations, the account row, the
// intent log with its aborts, and the chain anchors.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/store/account_masked.h"
#include "app/core/store/migration.h"
#include "app/core/store/order_intent.h"
#include "app/core/store/store_error.h"
#include "base/decimal.h"
#include "base/time.h"

namespace morvik::core::store {

class Connection;

// One `intent_log` row as read back.
struct IntentLogRow {
  int64_t seq = 0;
  std::string artifact_hash;
  std::string effective_from;
  std::string event;
  std::string targets_json;
  std::string committed_at;

  friend bool operator==(const IntentLogRow&, const IntentLogRow&) = default;
};

// One order of a run as its journal keeps it: written before the order is sent, its end (what it
// filled, and the exchange's order id when known) once known.
struct RunOrder {
  std::string cl_ord_id;
  std::string symbol;
  std::string inst_id;
  std::string side;  // "buy" or "sell"
  Decimal asked;     // in the stock token
  std::optional<std::string> ord_id;
  std::optional<Decimal> filled;  // none: the order's end is not known yet
  // Of a buy: the fee the exchange took of the bought coin, as it gives it (negative when taken);
  // none when it is not known.
  std::optional<Decimal> coin_fee;

  friend bool operator==(const RunOrder&, const RunOrder&) = default;
};

// What a run waits for, as its journal keeps it: the sales still open when its buys were sized,
// and the buys those sales are to pay for, by symbol.
struct RunWait {
  std::vector<std::string> sales;
  std::vector<std::string> buys;

  friend bool operator==(const RunWait&, const RunWait&) = default;
};

// A run written after the last reconciled intent (every run when none was reconciled), oldest
// first: aborted, or still unconfirmed.
struct RunSinceConfirmed {
  std::string artifact_hash;
  bool aborted = false;
  std::vector<OrderIntent> targets;  // the INTENT row's whole list
  // False for a run written by a program that kept no journal: what it sent is not known here.
  bool journaled = false;
  std::vector<RunOrder> orders;  // in the order they were sent
};

// Owns one open SQLite connection (with its statement cache) on a database at the supported
// schema version, and what it has learnt of the intent log (below). One thread at a time uses a
// Store; the file's locks and the busy timeout serialise the writes of several connections, in this
// process or another. Every write is one transaction that is rolled back on any failure; every
// value is a bound parameter.
//
// Definitions the run engine relies on:
// - an INTENT row is aborted when its seq is an `intent_seq` of `intent_abort`, otherwise open;
// - a hash is reconciled when at least one RECONCILED row carries it (by hash, not by row);
// - an unreconciled intent is an open INTENT row whose hash is not reconciled;
// - the last reconciled intent is the open INTENT row with the highest seq whose hash is
//   reconciled;
// - the latest open INTENT of a hash is its open INTENT row with the highest seq.
class Store {
 public:
  // Opens (creating when missing) and brings the file to the built-in schema version (5).
  static std::expected<Store, StoreError> open(const std::filesystem::path& path);
  // The same with the given migrations, in ascending order of version. Each migration is applied
  // and recorded in a transaction of its own; a file newer than the list supports is left as is.
  static std::expected<Store, StoreError> open_with_migrations(
      const std::filesystem::path& path, std::span<const Migration> migrations);
  // Opens the own file of `account` beside `db_path` (adopting the legacy file at `db_path` when
  // it is that account's), checks that it belongs to the account and records the account in it.
  static std::expected<Store, StoreError> open_for_account(const std::filesystem::path& db_path,
                                                           const AccountMasked& account);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // Accounts.
  std::expected<void, StoreError> upsert_account(const AccountMasked& account);
  std::expected<std::vector<AccountMasked>, StoreError> list_accounts();
  std::expected<std::optional<Date>, StoreError> last_rebalance_date();

  // Intent log and aborts.
  std::expected<bool, StoreError> has_intent(std::string_view artifact_hash);
  // DuplicateIntent when the hash has an open INTENT; UnreconciledIntent when any other run is
  // unconfirmed. Both are decided under the write lock, against every connection's rows.
  std::expected<void, StoreError> append_intent(std::string_view artifact_hash, Date effective_from,
                                                std::span<const OrderIntent> targets, UtcTime now);
  // False, writing nothing, when the hash has no open INTENT or is reconciled: a confirmed run is
  // never aborted.
  std::expected<bool, StoreError> abort_intent(std::string_view artifact_hash,
                                               std::string_view reason, UtcTime now);
  std::expected<std::vector<OrderIntent>, StoreError> intent_targets(
      std::string_view artifact_hash);
  // The number of INTENT rows of the hash, aborted or not: right after append_intent, the attempt
  // number of the run just recorded (1 for the first, 2 after one abort, ...).
  std::expected<int64_t, StoreError> intent_attempts(std::string_view artifact_hash);
  std::expected<std::vector<IntentLogRow>, StoreError> read_intent_log();
  std::expected<std::vector<std::string>, StoreError> unreconciled_hashes();
  // Confirms the run of the hash: one RECONCILED row, whose list holds `left_to_sell`, the
  // zero-weight targets of the run that are still held in an amount an order could sell (a
  // symbol the exchange did not list, say). The next run sells them at weight zero.
  // `left_quantities` says how much of each of them the run left, by symbol.
  std::expected<void, StoreError> mark_reconciled(
      std::string_view artifact_hash, UtcTime now, std::span<const OrderIntent> left_to_sell = {},
      const std::map<std::string, Decimal>& left_quantities = {});
  std::expected<std::vector<OrderIntent>, StoreError> last_reconciled_targets();
  // The list `mark_reconciled` wrote for the last reconciled intent: its latest RECONCILED row
  // written after that INTENT. Empty when no run was confirmed, and for a run confirmed by a
  // program that kept no such list ("[]"): nothing is sold on a guess.
  std::expected<std::vector<OrderIntent>, StoreError> last_reconciled_left_to_sell();
  // How much of each of them that run left, by symbol; a symbol without an entry (a run confirmed
  // by a program that kept no quantities) is sold whole.
  std::expected<std::map<std::string, Decimal>, StoreError> last_reconciled_left_quantities();
  std::expected<std::optional<Date>, StoreError> last_reconciled_effective_from();

  // The order journal. Every run written while the file has the journal's tables gets a journal
  // row with its INTENT (in the same transaction); each operation below names the run by its
  // hash and works on its latest open INTENT row.
  // Records an order before it is sent; an error when the run has no open, journaled INTENT (or
  // the client order id was recorded already): the order must not be sent then.
  std::expected<void, StoreError> record_order(std::string_view artifact_hash,
                                               const RunOrder& order, UtcTime now);
  // Records the end of a recorded order: what it filled, the fee taken in the bought coin and,
  // when known, its order id.
  std::expected<void, StoreError> record_order_end(std::string_view cl_ord_id,
                                                   std::optional<std::string_view> ord_id,
                                                   const Decimal& filled,
                                                   const std::optional<Decimal>& coin_fee,
                                                   UtcTime now);
  // The orders of the run's latest open INTENT, in the order they were recorded; nullopt when
  // that INTENT has no journal (written by an older program) or there is none.
  std::expected<std::optional<std::vector<RunOrder>>, StoreError> run_orders(
      std::string_view artifact_hash);
  // What the run waits for (nullopt: nothing), kept beside its journal.
  std::expected<void, StoreError> set_run_wait(std::string_view artifact_hash,
                                               const std::optional<RunWait>& wait);
  std::expected<std::optional<RunWait>, StoreError> run_wait(std::string_view artifact_hash);
  // The runs written after the last reconciled intent, oldest first, with their orders.
  std::expected<std::vector<RunSinceConfirmed>, StoreError> runs_since_last_reconciled();
  // True when the file has the journal's tables.
  bool keeps_journal() const { return journal_; }

  // Chain anchors.
  std::expected<std::optional<std::string>, StoreError> legacy_chain_anchor();
  std::expected<std::optional<std::string>, StoreError> legacy_anchor_if_unmigrated();
  std::expected<std::optional<std::string>, StoreError> strategy_anchor(
      std::string_view strategy_id);
  std::expected<void, StoreError> set_anchor(std::string_view strategy_id,
                                             std::string_view artifact_hash);

  // The virtual-machine steps SQLite has run for this store's statements so far: how much of the
  // file its queries read (benchmarks, and the tests of how far a lookup reaches).
  uint64_t sqlite_vm_steps() const;

 private:
  explicit Store(std::unique_ptr<Connection> conn);
  // True when `intent_log` holds any row at all (history of a legacy file).
  std::expected<bool, StoreError> has_any_intent_row();
  // The settled mark the file keeps (0 when it keeps none, or one past the end of its log).
  std::expected<int64_t, StoreError> read_settled_mark();
  // Writes the mark into the file when it is above the one there; best effort.
  void keep_settled_mark();
  // The hashes of the unreconciled intents, oldest first (only the oldest when `oldest_only`).
  std::expected<std::vector<std::string>, StoreError> unreconciled_intents(bool oldest_only);

  // The orders of the journal row of INTENT `intent_seq`.
  std::expected<std::vector<RunOrder>, StoreError> orders_of_intent(int64_t intent_seq);
  // The seq of the run's latest open INTENT, when it has a journal row.
  std::expected<std::optional<int64_t>, StoreError> journaled_intent_seq(
      std::string_view artifact_hash);

  std::unique_ptr<Connection> conn_;
  bool journal_ = false;
  // Every INTENT row with a lower seq is aborted or reconciled. Rows of the log and of the aborts
  // are never changed or deleted, so such a row stays so whoever writes the file; the search for
  // unreconciled intents starts here instead of at the first run ever recorded, and moves the
  // mark up to the oldest one it finds, or past the end of the log. It is kept in the file too
  // (SQLite's user version, see intent_queries.h), so that a store opened afresh starts where the
  // last one got to.
  int64_t settled_below_ = 0;
  // The mark as the file held it when last read or written by this store.
  int64_t stored_settled_below_ = 0;
};

}  // namespace morvik::core::store
