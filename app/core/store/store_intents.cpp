// The intent log, its aborts and the chain anchors.

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "app/core/store/intent_queries.h"
#include "app/core/store/store.h"
#include "app/core/store/store_sql.h"

namespace morvik::core::store {
namespace {

using detail::prepare;

using namespace detail;  // the queries

// The parameters are bound by position in append_intent as hash, effective date, targets JSON and
// commit time, so this order and that call must change together.
constexpr const char* kInsertIntent =
    "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, committed_at) "
    "VALUES (?1, ?2, 'INTENT', ?3, ?4)";
// A RECONCILED row has no date of its own and stores an empty effective_from. Its targets_json
// holds what was left to sell, not the run's targets, so readers of the log must look at the event
// before interpreting that column.
constexpr const char* kInsertReconciled =
    "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, committed_at) "
    "VALUES (?1, '', 'RECONCILED', ?2, ?3)";
// The parent seq is looked up by MAX(seq) because the statement runs once per symbol, and
// last_insert_rowid() may move on after the first of these inserts. The RECONCILED row must
// already be in the log, or the quantities would attach to an earlier run.
constexpr const char* kInsertLeftQuantity =
    "INSERT INTO reconciled_left (reconciled_seq, symbol, quantity) VALUES ((SELECT MAX(seq) "
    "FROM intent_log WHERE event = 'RECONCILED'), ?1, ?2)";
// This relies on the INTENT insert being the connection's latest insert. Another insert placed
// between the two would tie the journal to the wrong row.
constexpr const char* kInsertJournal =
    "INSERT INTO run_journal (intent_seq) VALUES (last_insert_rowid())";
// An abort is recorded as a row of its own that points at the intent by seq, so the intent_log row
// stays as it was written.
constexpr const char* kInsertAbort =
    "INSERT INTO intent_abort (intent_seq, artifact_hash, reason, aborted_at) "
    "VALUES (?1, ?2, ?3, ?4)";

// Turns a JSON read failure into the store's IntentJson error, so callers can pass the result on
// unchanged.
std::expected<std::vector<OrderIntent>, StoreError> parse_targets(std::string_view json) {
  auto targets = read_targets_json(json);
  if (!targets) return std::unexpected(StoreError(StoreError::IntentJson{targets.error()}));
  return std::move(*targets);
}

}  // namespace

// Outside a transaction the answer is only a snapshot. append_intent calls this under its write
// lock so that the answer still holds when it inserts.
std::expected<bool, StoreError> Store::has_intent(std::string_view artifact_hash) {
  auto n = detail::query_int(*conn_, kCountOpenIntents, artifact_hash);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

std::expected<void, StoreError> Store::append_intent(std::string_view artifact_hash,
                                                     Date effective_from,
                                                     std::span<const OrderIntent> targets,
                                                     UtcTime now) {
  // The checks and the insert run under one write lock, taken before the checks, so that two
  // connections on the same file (two processes of the program) cannot both pass them: neither
  // the same artifact twice, nor a new run while another one is unconfirmed, whatever the
  // process's own memory of pending runs says.
  return detail::write_transaction(
      *conn_, Transaction::Mode::Immediate, [&]() -> std::expected<void, StoreError> {
        // This check comes first, so when both refusals apply the caller gets DuplicateIntent and
        // not UnreconciledIntent.
        auto exists = has_intent(artifact_hash);
        if (!exists) return std::unexpected(exists.error());
        if (*exists) {
          return std::unexpected(
              StoreError(StoreError::DuplicateIntent{std::string(artifact_hash)}));
        }
        // One hash is enough to refuse the run and name the one blocking it, hence the oldest-only
        // query. As this happens inside the transaction, the settled mark may advance in memory
        // but is not written to the file here.
        auto open = unreconciled_intents(true);
        if (!open) return std::unexpected(open.error());
        if (!open->empty()) {
          return std::unexpected(
              StoreError(StoreError::UnreconciledIntent{std::move(open->front())}));
        }
        auto json = write_targets_json(targets);
        if (!json) return std::unexpected(StoreError(StoreError::IntentJson{json.error()}));
        auto st = prepare(*conn_, kInsertIntent);
        if (!st) return std::unexpected(st.error());
        const std::string date = date_text(effective_from);
        const std::string at = rfc3339_utc(now);
        if (auto b = detail::bind_texts(*st, artifact_hash, date, *json, at); !b) {
          return std::unexpected(b.error());
        }
        // One return serves two cases: a failed insert passes its error on, and a store without a
        // journal ends here with success.
        if (auto r = detail::run(*st); !r || !journal_) return r;
        // The run's journal comes with its INTENT: a run without one is an older program's.
        auto journal = prepare(*conn_, kInsertJournal);
        if (!journal) return std::unexpected(journal.error());
        return detail::run(*journal);
      });
}

// Returns true once the abort is committed, false when the artifact has no unreconciled intent,
// and an error when the database fails.
std::expected<bool, StoreError> Store::abort_intent(std::string_view artifact_hash,
                                                    std::string_view reason, UtcTime now) {
  // The lookup decides which row the abort names, so the write lock is taken before it. A
  // confirmed run is never aborted: its holdings are the engine's, and the next run sells what it
  // drops of them.
  auto txn = Transaction::begin(*conn_, Transaction::Mode::Immediate);
  if (!txn) return std::unexpected(StoreError(txn.error()));
  // The seq is copied out of the lookup's scope, so the insert below does not depend on the row
  // object.
  int64_t intent_seq = 0;
  {
    auto row = detail::first_row(*conn_, kLatestUnreconciledIntentSeq, artifact_hash);
    if (!row) return std::unexpected(row.error());
    // Nothing to abort is a normal outcome, so the write lock is given up at once and no row is
    // written.
    if (!*row) {
      txn->rollback();
      return false;
    }
    auto seq = detail::int_column(**row, 0);
    if (!seq) return std::unexpected(seq.error());
    intent_seq = *seq;
  }
  {
    auto st = prepare(*conn_, kInsertAbort);
    if (!st) return std::unexpected(st.error());
    // The first value is an integer and the rest are text, so the four are bound one by one, in
    // the order of kInsertAbort.
    if (auto b = st->bind(1, intent_seq); !b) return std::unexpected(StoreError(b.error()));
    const std::string at = rfc3339_utc(now);
    if (auto b = st->bind(2, artifact_hash); !b) return std::unexpected(StoreError(b.error()));
    if (auto b = st->bind(3, reason); !b) return std::unexpected(StoreError(b.error()));
    if (auto b = st->bind(4, at); !b) return std::unexpected(StoreError(b.error()));
    if (auto r = detail::run(*st); !r) return std::unexpected(r.error());
  }
  if (auto c = txn->commit(); !c) return std::unexpected(StoreError(c.error()));
  return true;
}

// The caller is expected to know that an open intent exists: a missing row is reported as an
// SQLITE_DONE failure, whereas last_reconciled_targets answers with an empty list.
std::expected<std::vector<OrderIntent>, StoreError> Store::intent_targets(
    std::string_view artifact_hash) {
  auto json = detail::query_optional_text(*conn_, kLatestOpenIntentTargets, artifact_hash);
  if (!json) return std::unexpected(json.error());
  if (!*json) return std::unexpected(StoreError(SqliteFailure{SQLITE_DONE, kNoRowsText}));
  return parse_targets(**json);
}

std::expected<int64_t, StoreError> Store::intent_attempts(std::string_view artifact_hash) {
  return detail::query_int(*conn_, kCountIntentRows, artifact_hash);
}

// Loads the whole log into memory in seq order. A failure on any row discards the rows already
// read, so callers never see a partial log.
std::expected<std::vector<IntentLogRow>, StoreError> Store::read_intent_log() {
  auto st = prepare(*conn_,
                    "SELECT seq, artifact_hash, effective_from, event, targets_json, committed_at "
                    "FROM intent_log ORDER BY seq");
  if (!st) return std::unexpected(st.error());
  std::vector<IntentLogRow> out;
  for (;;) {
    auto row = detail::step(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    IntentLogRow r;
    auto seq = detail::int_column(*st, 0);
    if (!seq) return std::unexpected(seq.error());
    r.seq = *seq;
    // The pointers must follow the column order of the SELECT: i = 0 fills artifact_hash from
    // column 1 and i = 4 fills committed_at from column 5. All are strings, so a swapped pair
    // would still compile.
    std::string* fields[] = {&r.artifact_hash, &r.effective_from, &r.event, &r.targets_json,
                             &r.committed_at};
    for (int i = 0; i < 5; ++i) {
      auto text = detail::text_column(*st, i + 1);
      if (!text) return std::unexpected(text.error());
      *fields[i] = std::move(*text);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Gives the full list, and like the oldest-only form it may advance and store the settled mark.
std::expected<std::vector<std::string>, StoreError> Store::unreconciled_hashes() {
  return unreconciled_intents(false);
}

// settled_below_ is the lowest seq that may still be unreconciled. Each call starts its scan there
// and then raises it, so the settled part of a growing log is not read again.
std::expected<std::vector<std::string>, StoreError> Store::unreconciled_intents(bool oldest_only) {
  // The last seq is read before the rows: every row up to it is in the rows' view of the log too,
  // since the log only grows, so when none of them is unreconciled none will ever be.
  auto last = detail::query_int(*conn_, kLastSeq);
  if (!last) return std::unexpected(last.error());
  auto st = prepare(*conn_, oldest_only ? kOldestUnreconciledFrom : kUnreconciledFrom);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, settled_below_); !b) return std::unexpected(StoreError(b.error()));
  std::vector<std::string> out;
  std::optional<int64_t> oldest;
  for (;;) {
    auto row = detail::step(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto seq = detail::int_column(*st, 0);
    if (!seq) return std::unexpected(seq.error());
    auto hash = detail::text_column(*st, 1);
    if (!hash) return std::unexpected(hash.error());
    // The first row's seq is taken as the oldest, so both queries must return the lowest seq
    // first; otherwise the mark would skip an open intent.
    if (!oldest) oldest = *seq;
    out.push_back(std::move(*hash));
  }
  // With a last seq of 40 and open intents at 37 and 39 the mark becomes 37; with none open it
  // becomes 41. The max keeps it from moving down.
  settled_below_ = std::max(settled_below_, oldest ? *oldest : *last + 1);
  keep_settled_mark();
  return out;
}

// Returns the stored mark if it fits this log, and otherwise 0, which makes the scan start from
// the beginning. Falling back costs time only, while a mark that is too high would hide open
// intents.
std::expected<int64_t, StoreError> Store::read_settled_mark() {
  auto mark = detail::query_int(*conn_, kReadSettledMark);
  if (!mark) return std::unexpected(mark.error());
  if (*mark <= 0) return 0;
  // A database that has no intent_log yet yields 0 here, before its last seq is asked for.
  auto has_log = detail::query_int(
      *conn_, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'intent_log'");
  if (!has_log) return std::unexpected(has_log.error());
  if (*has_log == 0) return 0;
  auto last = detail::query_int(*conn_, kLastSeq);
  if (!last) return std::unexpected(last.error());
  // The highest mark a log can justify is one past its last seq. With a last seq of 40, a mark of
  // 41 is kept and 42 is dropped.
  return *mark > *last + 1 ? 0 : *mark;
}

void Store::keep_settled_mark() {
  // Outside a transaction only (inside one it would go with that transaction's rollback), and best
  // effort: a mark that cannot be written costs the next store one longer read, never a wrong
  // answer. Under the write lock, so that it never moves down when two stores write it.
  if (settled_below_ <= stored_settled_below_ || conn_->in_transaction()) return;
  // Beyond 2147483647 the mark still works in memory, but the stored one is no longer updated.
  if (settled_below_ > std::numeric_limits<int32_t>::max()) return;  // the header holds 32 bits
  auto txn = Transaction::begin(*conn_, Transaction::Mode::Immediate);
  if (!txn) return;
  // Read again under the lock, because another store may have written a higher mark since this one
  // last looked.
  auto stored = read_settled_mark();
  if (!stored) return;
  if (*stored < settled_below_) {
    // The value is formatted into the SQL text and needs no quoting: it is an integer, above a
    // stored mark that is at least 0 and within the 32-bit limit checked earlier.
    const std::string sql = fmt::format(fmt::runtime(kWriteSettledMark), settled_below_);
    if (!conn_->execute_batch(sql.c_str())) return;
  }
  if (!txn->commit()) return;
  // Remembered only after the commit, so a failed write is tried again on a later call. If the
  // file held 50 and this store has 41, 50 is kept and no further write is attempted until its own
  // mark passes 50.
  stored_settled_below_ = std::max(*stored, settled_below_);
}

// The JSON is built before the transaction starts, so a list that cannot be written leaves the log
// untouched. The RECONCILED row and its left quantities then go in together.
std::expected<void, StoreError> Store::mark_reconciled(
    std::string_view artifact_hash, UtcTime now, std::span<const OrderIntent> left_to_sell,
    const std::map<std::string, Decimal>& left_quantities) {
  auto json = write_targets_json(left_to_sell);
  if (!json) return std::unexpected(StoreError(StoreError::IntentJson{json.error()}));
  // Deferred is enough here because the first statement is already the insert; no earlier read has
  // to stay valid until the write.
  return detail::write_transaction(
      *conn_, Transaction::Mode::Deferred, [&]() -> std::expected<void, StoreError> {
        auto st = prepare(*conn_, kInsertReconciled);
        if (!st) return std::unexpected(st.error());
        const std::string at = rfc3339_utc(now);
        if (auto b = detail::bind_texts(*st, artifact_hash, *json, at); !b) {
          return std::unexpected(b.error());
        }
        if (auto ran = detail::run(*st); !ran) return ran;
        // Without a journal the RECONCILED row is still written but the quantities are not, which
        // matches last_reconciled_left_quantities returning an empty map for such a store.
        if (!journal_) return {};
        for (const auto& [symbol, quantity] : left_quantities) {
          auto q = prepare(*conn_, kInsertLeftQuantity);
          if (!q) return std::unexpected(q.error());
          if (auto b = detail::bind_texts(*q, symbol, quantity.to_string()); !b)
            return std::unexpected(b.error());
          if (auto ran = detail::run(*q); !ran) return ran;
        }
        return {};
      });
}

// An empty list means either that no run was found or that it had no positive weights. A target of
// 0 is dropped and one of 0.25 is kept.
std::expected<std::vector<OrderIntent>, StoreError> Store::last_reconciled_targets() {
  auto json = detail::query_optional_text(*conn_, kLastReconciledTargets);
  if (!json) return std::unexpected(json.error());
  if (!*json) return std::vector<OrderIntent>();
  auto targets = parse_targets(**json);
  if (!targets) return std::unexpected(targets.error());
  std::vector<OrderIntent> positive;
  for (OrderIntent& t : *targets) {
    if (t.target_weight > Decimal()) positive.push_back(std::move(t));
  }
  return positive;
}

// Unlike last_reconciled_targets this does not filter by weight, so entries come back as they were
// stored, zero weights included.
std::expected<std::vector<OrderIntent>, StoreError> Store::last_reconciled_left_to_sell() {
  auto json = detail::query_optional_text(*conn_, kLastReconciledLeftToSell);
  if (!json) return std::unexpected(json.error());
  if (!*json) return std::vector<OrderIntent>();
  return parse_targets(**json);
}

std::expected<std::map<std::string, Decimal>, StoreError> Store::last_reconciled_left_quantities() {
  std::map<std::string, Decimal> out;
  if (!journal_) return out;
  auto st = prepare(*conn_, kLastReconciledLeftQuantities);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = detail::step(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto symbol = detail::text_column(*st, 0);
    if (!symbol) return std::unexpected(symbol.error());
    auto text = detail::text_column(*st, 1);
    if (!text) return std::unexpected(text.error());
    // Reads back the text that mark_reconciled wrote with to_string. One unreadable quantity fails
    // the whole call, so a caller never works from an incomplete map.
    auto quantity = Decimal::parse_plain(*text);
    if (!quantity)
      return std::unexpected(StoreError(StoreError::Corrupt{"남은 수량 형식 오류: " + *text}));
    // If a symbol occurs in more than one row, the row read last wins.
    out.insert_or_assign(std::move(*symbol), *quantity);
  }
  return out;
}

// An empty optional means there is no such date, while a stored date that cannot be read is an
// error, so the two are not confused.
std::expected<std::optional<Date>, StoreError> Store::last_reconciled_effective_from() {
  auto text = detail::query_optional_text(*conn_, kLastReconciledEffectiveFrom);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<Date>();
  auto date = detail::stored_date(**text);
  if (!date) return std::unexpected(date.error());
  return std::optional<Date>(*date);
}

std::expected<std::optional<std::string>, StoreError> Store::legacy_chain_anchor() {
  return detail::query_optional_text(*conn_, "SELECT artifact_hash FROM chain_anchor WHERE id = 1");
}

// The single shared anchor counts only while strategy_chain_anchor is empty. The first row written
// there, for whichever strategy, ends the fallback for all of them.
std::expected<std::optional<std::string>, StoreError> Store::legacy_anchor_if_unmigrated() {
  auto any = detail::query_int(*conn_, "SELECT EXISTS (SELECT 1 FROM strategy_chain_anchor)");
  if (!any) return std::unexpected(any.error());
  if (*any != 0) return std::optional<std::string>();
  return legacy_chain_anchor();
}

// The strategy's own anchor comes first. After set_anchor has run for strategy A alone, asking for
// strategy B gives an empty optional and not A's hash, although chain_anchor holds that hash too.
std::expected<std::optional<std::string>, StoreError> Store::strategy_anchor(
    std::string_view strategy_id) {
  auto own = detail::query_optional_text(
      *conn_, "SELECT artifact_hash FROM strategy_chain_anchor WHERE strategy_id = ?1",
      strategy_id);
  if (!own) return std::unexpected(own.error());
  if (*own) return own;
  return legacy_anchor_if_unmigrated();
}

// Writes the strategy's row and the shared chain_anchor row in one transaction. The shared row has
// the fixed id 1, so it holds the hash set last by any strategy, and legacy_chain_anchor keeps
// returning a current value.
std::expected<void, StoreError> Store::set_anchor(std::string_view strategy_id,
                                                  std::string_view artifact_hash) {
  return detail::write_transaction(
      *conn_, Transaction::Mode::Deferred, [&]() -> std::expected<void, StoreError> {
        {
          auto st = prepare(*conn_,
                            "INSERT OR REPLACE INTO strategy_chain_anchor "
                            "(strategy_id, artifact_hash) VALUES (?1, ?2)");
          if (!st) return std::unexpected(st.error());
          if (auto b = detail::bind_texts(*st, strategy_id, artifact_hash); !b) {
            return std::unexpected(b.error());
          }
          if (auto r = detail::run(*st); !r) return r;
        }
        auto st = prepare(*conn_,
                          "INSERT OR REPLACE INTO chain_anchor (id, artifact_hash) VALUES (1, ?1)");
        if (!st) return std::unexpected(st.error());
        if (auto b = detail::bind_texts(*st, artifact_hash); !b) return std::unexpected(b.error());
        return detail::run(*st);
      });
}

}  // namespace morvik::core::store
