// The order journal of each run: what it sent, what that filled, and what it waits for.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <utility>

#include "app/core/store/intent_queries.h"
#include "app/core/store/store.h"
#include "app/core/store/store_sql.h"

namespace morvik::core::store {
namespace {

using detail::prepare;

// The run's latest open INTENT row that has a journal row.
constexpr const char* kJournaledIntentSeq =
    "SELECT i.seq FROM intent_log i JOIN run_journal j ON j.intent_seq = i.seq "
    "WHERE i.artifact_hash = ?1 AND i.event = 'INTENT' AND NOT EXISTS (SELECT 1 FROM "
    "intent_abort a WHERE a.intent_seq = i.seq) ORDER BY i.seq DESC LIMIT 1";
// Leaves ord_id, filled, ended_at and coin_fee NULL; kEndOrder sets them later, so a row with NULL
// in filled is an order whose end is not recorded.
constexpr const char* kInsertOrder =
    "INSERT INTO run_order (intent_seq, cl_ord_id, symbol, inst_id, side, asked, sent_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// An empty ?3 becomes NULL and COALESCE then keeps the ord_id already stored. An empty ?5 has no
// such fallback: it sets coin_fee to NULL, even over an earlier value.
constexpr const char* kEndOrder =
    "UPDATE run_order SET filled = ?2, ord_id = COALESCE(NULLIF(?3, ''), ord_id), ended_at = ?4, "
    "coin_fee = NULLIF(?5, '') WHERE cl_ord_id = ?1";
// orders_of_intent reads these columns by position, so a change of their order must be made there
// too. Sorting by seq returns the orders as they were recorded.
constexpr const char* kOrdersOfIntent =
    "SELECT cl_ord_id, symbol, inst_id, side, asked, ord_id, filled, coin_fee FROM run_order "
    "WHERE intent_seq = ?1 ORDER BY seq";
// Empty texts are stored as NULL, so two empty texts clear the wait.
constexpr const char* kSetWait =
    "UPDATE run_journal SET awaited_sales = NULLIF(?2, ''), awaited_buys = NULLIF(?3, '') "
    "WHERE intent_seq = ?1";
constexpr const char* kReadWait =
    "SELECT awaited_sales, awaited_buys FROM run_journal WHERE intent_seq = ?1";
// Every INTENT row after seq ?1, oldest first: whether it is aborted, its list, and whether it
// has a journal row.
constexpr const char* kIntentsAfter =
    "SELECT i.seq, i.artifact_hash, i.targets_json, EXISTS (SELECT 1 FROM intent_abort a WHERE "
    "a.intent_seq = i.seq), EXISTS (SELECT 1 FROM run_journal j WHERE j.intent_seq = i.seq) "
    "FROM intent_log i WHERE i.seq > ?1 AND i.event = 'INTENT' ORDER BY i.seq";
// The same five columns for a file that has no run_journal table, where preparing kIntentsAfter
// would fail. The constant 0 reads as "not journaled", which lets one loop read the result of
// either query.
constexpr const char* kIntentsAfterNoJournal =
    "SELECT i.seq, i.artifact_hash, i.targets_json, EXISTS (SELECT 1 FROM intent_abort a WHERE "
    "a.intent_seq = i.seq), 0 FROM intent_log i WHERE i.seq > ?1 AND i.event = 'INTENT' "
    "ORDER BY i.seq";

// Symbols kept as one text joined by ","; a supported symbol holds no comma.
std::string joined(const std::vector<std::string>& symbols) {
  // An empty list gives an empty text, which kSetWait stores as NULL.
  return fmt::format("{}", fmt::join(symbols, ","));
}
std::vector<std::string> split(const std::string& text) {
  // Undoes joined() and drops empty pieces. "MSFT,NVDA" has its comma at 4, so "MSFT" is kept and
  // start moves to 5; no further comma is found, end becomes 9, "NVDA" is kept and the loop ends.
  // An empty text gives an empty list.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) out.push_back(text.substr(start, end - start));
    // start moves only past a comma, so without this exit the last piece would be read again
    // without end.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A text that does not parse is reported as corrupt data together with the text itself, not
// replaced by zero.
std::expected<Decimal, StoreError> stored_decimal(const std::string& text) {
  auto d = Decimal::parse_plain(text);
  if (!d) return std::unexpected(StoreError(StoreError::Corrupt{"수량 형식 오류: " + text}));
  return *d;
}

// The amount in column `i`; none where it is NULL.
std::expected<std::optional<Decimal>, StoreError> optional_decimal_column(Statement& st, int i) {
  // NULL is a valid state here, not an error, so it is tested before the text is read and parsed.
  if (st.column_is_null(i)) return std::optional<Decimal>();
  auto text = detail::text_column(st, i);
  if (!text) return std::unexpected(text.error());
  auto amount = stored_decimal(*text);
  if (!amount) return std::unexpected(amount.error());
  return std::optional<Decimal>(*amount);
}

}  // namespace

std::expected<std::optional<int64_t>, StoreError> Store::journaled_intent_seq(
    std::string_view artifact_hash) {
  // The query names run_journal, so it must not be prepared on a file without that table. Such a
  // file answers like one with no open run.
  if (!journal_) return std::optional<int64_t>();
  auto row = detail::first_row(*conn_, kJournaledIntentSeq, artifact_hash);
  if (!row) return std::unexpected(row.error());
  // The outer layer of the result is a failure, the inner one "no such run"; callers must test
  // both before they use the number.
  if (!*row) return std::optional<int64_t>();
  auto seq = detail::int_column(**row, 0);
  if (!seq) return std::unexpected(seq.error());
  return std::optional<int64_t>(*seq);
}

std::expected<void, StoreError> Store::record_order(std::string_view artifact_hash,
                                                    const RunOrder& order, UtcTime now) {
  // The lookup and the insert share one transaction that takes the write lock at its start, so no
  // other connection can abort the run between the two.
  return detail::write_transaction(
      *conn_, Transaction::Mode::Immediate, [&]() -> std::expected<void, StoreError> {
        auto seq = journaled_intent_seq(artifact_hash);
        if (!seq) return std::unexpected(seq.error());
        // A missing open run is an error here, unlike in set_run_wait, so that the caller learns
        // the order was not recorded and does not send it. A file without a journal ends here too.
        if (!*seq) return std::unexpected(StoreError(SqliteFailure{SQLITE_DONE, kNoRowsText}));
        auto st = prepare(*conn_, kInsertOrder);
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, **seq); !b) return std::unexpected(StoreError(b.error()));
        // asked and at are named because texts holds only views; a temporary string would be gone
        // before the loop binds it.
        const std::string asked = order.asked.to_string();
        const std::string at = rfc3339_utc(now);
        const std::string_view texts[] = {order.cl_ord_id, order.symbol, order.inst_id,
                                          order.side,      asked,        at};
        // Parameter 1 is the run's seq, so texts[0] goes to ?2 and texts[5] to ?7. The array must
        // keep the column order of kInsertOrder.
        for (int i = 0; i < 6; ++i) {
          if (auto b = st->bind(i + 2, texts[i]); !b) return std::unexpected(StoreError(b.error()));
        }
        return detail::run(*st);
      });
}

std::expected<void, StoreError> Store::record_order_end(std::string_view cl_ord_id,
                                                        std::optional<std::string_view> ord_id,
                                                        const Decimal& filled,
                                                        const std::optional<Decimal>& coin_fee,
                                                        UtcTime now) {
  // Without a journal there is no order row to complete, so this succeeds and writes nothing.
  if (!journal_) return {};
  return detail::write_transaction(
      *conn_, Transaction::Mode::Immediate, [&]() -> std::expected<void, StoreError> {
        auto st = prepare(*conn_, kEndOrder);
        if (!st) return std::unexpected(st.error());
        const std::string amount = filled.to_string();
        const std::string at = rfc3339_utc(now);
        // An absent fee travels as an empty text and ends as NULL. filled has no such form: it is
        // written even when zero, which keeps "ended with nothing filled" apart from "no end
        // known".
        const std::string fee = coin_fee ? coin_fee->to_string() : std::string();
        // The arguments follow ?1 to ?5 of kEndOrder. An absent ord_id is passed as an empty text,
        // which leaves the stored one in place.
        if (auto b = detail::bind_texts(*st, cl_ord_id, amount, ord_id.value_or(""), at, fee); !b)
          return std::unexpected(b.error());
        return detail::run(*st);
      });
}

// Does not check journal_ itself. Both callers come here only with the seq of a run that has a
// journal row, so run_order is there to be read.
std::expected<std::vector<RunOrder>, StoreError> Store::orders_of_intent(int64_t intent_seq) {
  auto st = prepare(*conn_, kOrdersOfIntent);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, intent_seq); !b) return std::unexpected(StoreError(b.error()));
  std::vector<RunOrder> out;
  for (;;) {
    auto row = detail::step(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    RunOrder o;
    // The targets stand in the order of columns 0 to 3 of kOrdersOfIntent.
    std::string* texts[] = {&o.cl_ord_id, &o.symbol, &o.inst_id, &o.side};
    for (int i = 0; i < 4; ++i) {
      auto text = detail::text_column(*st, i);
      if (!text) return std::unexpected(text.error());
      *texts[i] = std::move(*text);
    }
    auto asked = detail::text_column(*st, 4);
    if (!asked) return std::unexpected(asked.error());
    auto asked_amount = stored_decimal(*asked);
    if (!asked_amount) return std::unexpected(asked_amount.error());
    o.asked = *asked_amount;
    if (!st->column_is_null(5)) {
      auto id = detail::text_column(*st, 5);
      if (!id) return std::unexpected(id.error());
      o.ord_id = std::move(*id);
    }
    // Stays none until record_order_end has run for this order.
    auto filled = optional_decimal_column(*st, 6);
    if (!filled) return std::unexpected(filled.error());
    o.filled = *filled;
    auto fee = optional_decimal_column(*st, 7);
    if (!fee) return std::unexpected(fee.error());
    o.coin_fee = *fee;
    out.push_back(std::move(o));
  }
  return out;
}

std::expected<std::optional<std::vector<RunOrder>>, StoreError> Store::run_orders(
    std::string_view artifact_hash) {
  auto seq = journaled_intent_seq(artifact_hash);
  if (!seq) return std::unexpected(seq.error());
  // None means that no open run with a journal row exists; an empty list means that the run exists
  // and has recorded no order.
  if (!*seq) return std::optional<std::vector<RunOrder>>();
  auto orders = orders_of_intent(**seq);
  if (!orders) return std::unexpected(orders.error());
  return std::optional<std::vector<RunOrder>>(std::move(*orders));
}

std::expected<void, StoreError> Store::set_run_wait(std::string_view artifact_hash,
                                                    const std::optional<RunWait>& wait) {
  if (!journal_) return {};
  return detail::write_transaction(
      *conn_, Transaction::Mode::Immediate, [&]() -> std::expected<void, StoreError> {
        auto seq = journaled_intent_seq(artifact_hash);
        if (!seq) return std::unexpected(seq.error());
        // With no open run there is nothing to wait for, so this is a success without a write.
        if (!*seq) return {};
        auto st = prepare(*conn_, kSetWait);
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, **seq); !b) return std::unexpected(StoreError(b.error()));
        // No wait gives two empty texts, which clear both columns. The strings are named so that
        // they live until the statement has run.
        const std::string sales = wait ? joined(wait->sales) : std::string();
        const std::string buys = wait ? joined(wait->buys) : std::string();
        if (auto b = st->bind(2, sales); !b) return std::unexpected(StoreError(b.error()));
        if (auto b = st->bind(3, buys); !b) return std::unexpected(StoreError(b.error()));
        return detail::run(*st);
      });
}

std::expected<std::optional<RunWait>, StoreError> Store::run_wait(std::string_view artifact_hash) {
  auto seq = journaled_intent_seq(artifact_hash);
  if (!seq) return std::unexpected(seq.error());
  if (!*seq) return std::optional<RunWait>();
  auto st = prepare(*conn_, kReadWait);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, **seq); !b) return std::unexpected(StoreError(b.error()));
  auto row = detail::step(*st);
  if (!row) return std::unexpected(row.error());
  // awaited_buys alone decides whether a wait exists: where it is NULL the answer is none,
  // whatever awaited_sales holds.
  if (!*row || st->column_is_null(1)) return std::optional<RunWait>();
  RunWait wait;
  // NULL here means that no sales are awaited, and the list stays empty.
  if (!st->column_is_null(0)) {
    auto sales = detail::text_column(*st, 0);
    if (!sales) return std::unexpected(sales.error());
    wait.sales = split(*sales);
  }
  auto buys = detail::text_column(*st, 1);
  if (!buys) return std::unexpected(buys.error());
  wait.buys = split(*buys);
  return std::optional<RunWait>(std::move(wait));
}

std::expected<std::vector<RunSinceConfirmed>, StoreError> Store::runs_since_last_reconciled() {
  auto last_seq = detail::query_optional_int(*conn_, detail::kLastReconciledIntentSeq);
  if (!last_seq) return std::unexpected(last_seq.error());
  // SQLite numbers these rows from 1, so 0 selects every INTENT row when no run has been confirmed
  // yet.
  const int64_t last = last_seq->value_or(0);
  // Keeps the row's seq beside the run, because the second pass looks up the orders by seq.
  struct Found {
    int64_t seq;
    RunSinceConfirmed run;
  };
  std::vector<Found> found;
  {
    // Lives in a block of its own, so this statement is finished before the orders are read with
    // further ones.
    auto st = prepare(*conn_, journal_ ? kIntentsAfter : kIntentsAfterNoJournal);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, last); !b) return std::unexpected(StoreError(b.error()));
    for (;;) {
      auto row = detail::step(*st);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto seq = detail::int_column(*st, 0);
      if (!seq) return std::unexpected(seq.error());
      auto hash = detail::text_column(*st, 1);
      if (!hash) return std::unexpected(hash.error());
      auto json = detail::text_column(*st, 2);
      if (!json) return std::unexpected(json.error());
      auto targets = read_targets_json(*json);
      // One unreadable target list fails the whole call; the run is not skipped, so the caller
      // never gets a list with a gap.
      if (!targets) return std::unexpected(StoreError(StoreError::IntentJson{targets.error()}));
      auto aborted = detail::int_column(*st, 3);
      if (!aborted) return std::unexpected(aborted.error());
      auto journaled = detail::int_column(*st, 4);
      if (!journaled) return std::unexpected(journaled.error());
      RunSinceConfirmed run;
      run.artifact_hash = std::move(*hash);
      run.aborted = *aborted != 0;
      run.targets = std::move(*targets);
      run.journaled = *journaled != 0;
      found.push_back(Found{*seq, std::move(run)});
    }
  }
  std::vector<RunSinceConfirmed> out;
  for (Found& f : found) {
    // Runs without a journal row keep an empty order list, and run_order is not touched, which a
    // file without a journal relies on.
    if (f.run.journaled) {
      auto orders = orders_of_intent(f.seq);
      if (!orders) return std::unexpected(orders.error());
      f.run.orders = std::move(*orders);
    }
    out.push_back(std::move(f.run));
  }
  return out;
}

}  // namespace morvik::core::store
