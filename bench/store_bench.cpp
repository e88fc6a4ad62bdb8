// The store's cost over SQLite itself: durable append_intent + mark_reconciled pairs through the
// store beside the same statements issued straight through SQLite's C API with the same settings
// (FULL synchronous, rollback journal, a real file), the engine's read queries over a log of
// 10,000 rows, and the two checks that run with every cycle (the unconfirmed-run check of
// append_intent and last_reconciled_effective_from) over the log of a long-lived install at
// 10,000 and 100,000 rows, with the first check of a store opened afresh on that log. The writes
// wait for fsync, whose latency varies with the disk's other load; compare the two write figures
// from one run with
// --benchmark_enable_random_interleaving=true.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/store/store.h"
#include "app/core/store/testing/store_fixtures.h"

namespace {

using morvik::Date;
using morvik::UtcTime;
using morvik::core::store::OrderIntent;
using morvik::core::store::Store;
using morvik::core::store::test::at;
using morvik::core::store::test::day;
using morvik::core::store::test::hash_n;
using morvik::core::store::test::RawDb;
using morvik::core::store::test::target;
using morvik::core::store::test::TempDir;

const Date kEffective = day(2025, 6, 30);
const UtcTime kNow = at(2025, 7, 1, 9);

std::vector<OrderIntent> targets() {
  return {target("AAPL", "0.6"), target("NVDA", "0.4"), target("MSFT", "0")};
}
constexpr const char* kTargetsJson =
    R"([{"symbol":"AAPL","target_weight":"0.6"},{"symbol":"NVDA","target_weight":"0.4"},)"
    R"({"symbol":"MSFT","target_weight":"0"}])";

void BM_StoreAppendReconcile(benchmark::State& state) {
  TempDir dir{"morvik-bench"};
  auto store = Store::open(dir / "store.db");
  if (!store) throw std::runtime_error(store.error().text());
  const auto t = targets();
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string h = hash_n(n++);
    if (!store->append_intent(h, kEffective, t, kNow)) state.SkipWithError("append failed");
    if (!store->mark_reconciled(h, kNow)) state.SkipWithError("reconcile failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAppendReconcile)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same two durable writes by hand: the same schema, settings and statements.
class RawSqlite {
 public:
  explicit RawSqlite(const std::filesystem::path& p) : db_(p) {
    exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;");
  }
  ~RawSqlite() {
    for (sqlite3_stmt* s : {count_, insert_intent_, insert_reconciled_}) sqlite3_finalize(s);
  }
  void exec(const char* sql) { db_.exec(sql); }
  void prepare() {
    prep(
        "SELECT COUNT(*) FROM intent_log WHERE artifact_hash = ?1 AND event = 'INTENT' AND seq "
        "NOT IN (SELECT intent_seq FROM intent_abort)",
        &count_);
    prep(
        "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
        "committed_at) VALUES (?1, ?2, 'INTENT', ?3, ?4)",
        &insert_intent_);
    prep(
        "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
        "committed_at) VALUES (?1, '', 'RECONCILED', '[]', ?2)",
        &insert_reconciled_);
  }
  bool pair(const std::string& h, const std::string& date, const std::string& at) {
    exec("BEGIN IMMEDIATE");
    sqlite3_bind_text(count_, 1, h.data(), static_cast<int>(h.size()), SQLITE_TRANSIENT);
    const bool fresh = sqlite3_step(count_) == SQLITE_ROW && sqlite3_column_int64(count_, 0) == 0;
    sqlite3_reset(count_);
    if (!fresh) {
      exec("ROLLBACK");
      return false;
    }
    sqlite3_bind_text(insert_intent_, 1, h.data(), static_cast<int>(h.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_intent_, 2, date.data(), static_cast<int>(date.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_intent_, 3, kTargetsJson, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_intent_, 4, at.data(), static_cast<int>(at.size()), SQLITE_TRANSIENT);
    const bool ok = sqlite3_step(insert_intent_) == SQLITE_DONE;
    sqlite3_reset(insert_intent_);
    exec(ok ? "COMMIT" : "ROLLBACK");
    exec("BEGIN DEFERRED");
    sqlite3_bind_text(insert_reconciled_, 1, h.data(), static_cast<int>(h.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_reconciled_, 2, at.data(), static_cast<int>(at.size()),
                      SQLITE_TRANSIENT);
    const bool ok2 = sqlite3_step(insert_reconciled_) == SQLITE_DONE;
    sqlite3_reset(insert_reconciled_);
    exec(ok2 ? "COMMIT" : "ROLLBACK");
    return ok && ok2;
  }

 private:
  void prep(const char* sql, sqlite3_stmt** out) {
    if (sqlite3_prepare_v2(db_.handle(), sql, -1, out, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_.handle()));
  }
  RawDb db_;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* insert_intent_ = nullptr;
  sqlite3_stmt* insert_reconciled_ = nullptr;
};

void BM_RawSqliteAppendReconcile(benchmark::State& state) {
  TempDir dir{"morvik-bench"};
  // The store creates the schema; the measured writes bypass it.
  { (void)Store::open(dir / "raw.db"); }
  RawSqlite raw(dir / "raw.db");
  raw.prepare();
  const std::string date = morvik::date_text(kEffective);
  uint64_t n = 0;
  for (auto _ : state) {
    // The time text is formatted per write, as the store does.
    if (!raw.pair(hash_n(n++), date, morvik::rfc3339_utc(kNow))) state.SkipWithError("failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteAppendReconcile)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A log of 10,000 rows: 6,667 INTENTs, every other one reconciled, every fifth aborted.
class QueryFixture {
 public:
  QueryFixture() : store_(open()) {}
  Store& store() { return store_; }

 private:
  Store open() {
    const auto path = dir_ / "query.db";
    { (void)Store::open(path); }
    {
      RawSqlite raw(path);
      raw.exec("BEGIN");
      std::string sql;
      int rows = 0;
      for (uint64_t i = 0; rows < 10000; ++i) {
        const std::string h = hash_n(i);
        sql =
            "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
            "committed_at) VALUES ('" +
            h + "', '2025-01-01', 'INTENT', '" + kTargetsJson + "', 't');";
        raw.exec(sql.c_str());
        ++rows;
        if (i % 5 == 1) {
          sql =
              "INSERT INTO intent_abort (intent_seq, artifact_hash, reason, aborted_at) VALUES "
              "(last_insert_rowid(), '" +
              h + "', 'r', 't');";
          raw.exec(sql.c_str());
        }
        if (i % 2 == 0 && rows < 10000) {
          sql =
              "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
              "committed_at) VALUES ('" +
              h + "', '', 'RECONCILED', '[]', 't');";
          raw.exec(sql.c_str());
          ++rows;
        }
      }
      raw.exec("COMMIT");
    }
    auto s = Store::open(path);
    if (!s) throw std::runtime_error(s.error().text());
    return std::move(*s);
  }
  TempDir dir_{"morvik-bench"};
  Store store_;
};

QueryFixture& query_fixture() {
  static QueryFixture f;
  return f;
}

void BM_UnreconciledHashes10k(benchmark::State& state) {
  Store& s = query_fixture().store();
  size_t n = 0;
  for (auto _ : state) {
    auto r = s.unreconciled_hashes();
    n = r ? r->size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["open_unreconciled"] = static_cast<double>(n);
}
BENCHMARK(BM_UnreconciledHashes10k)->Unit(benchmark::kMicrosecond);

void BM_HasIntent10k(benchmark::State& state) {
  Store& s = query_fixture().store();
  const std::string h = hash_n(4321);
  for (auto _ : state) benchmark::DoNotOptimize(s.has_intent(h));
}
BENCHMARK(BM_HasIntent10k)->Unit(benchmark::kMicrosecond);

void BM_LastReconciledTargets10k(benchmark::State& state) {
  Store& s = query_fixture().store();
  for (auto _ : state) benchmark::DoNotOptimize(s.last_reconciled_targets());
}
BENCHMARK(BM_LastReconciledTargets10k)->Unit(benchmark::kMicrosecond);

void BM_LastReconciledEffectiveFrom10k(benchmark::State& state) {
  Store& s = query_fixture().store();
  for (auto _ : state) benchmark::DoNotOptimize(s.last_reconciled_effective_from());
}
BENCHMARK(BM_LastReconciledEffectiveFrom10k)->Unit(benchmark::kMicrosecond);

// The log of a long-lived install, `rows` rows: run after run with an INTENT and its RECONCILED
// row on successive days, every tenth run aborted instead, and the newest run left unconfirmed, so
// that every append_intent is refused by the unconfirmed-run check and writes nothing.
class LongLogFixture {
 public:
  explicit LongLogFixture(int rows) : store_(open(rows)) {}
  Store& store() { return store_; }
  const std::string& open_hash() const { return open_hash_; }
  std::filesystem::path path() const { return dir_ / "long.db"; }

 private:
  Store open(int rows) {
    const auto path = dir_ / "long.db";
    { (void)Store::open(path); }
    {
      RawSqlite raw(path);
      raw.exec("BEGIN");
      int written = 0;
      Date effective = day(2000, 1, 1);
      auto insert = [&](const std::string& h, const std::string& date, const char* event,
                        const char* targets) {
        const std::string sql =
            "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
            "committed_at) VALUES ('" +
            h + "', '" + date + "', '" + event + "', '" + targets + "', 't');";
        raw.exec(sql.c_str());
        ++written;
      };
      uint64_t i = 0;
      auto next_run = [&] {
        effective += std::chrono::days(1);
        const std::string h = hash_n(i++);
        insert(h, morvik::date_text(effective), "INTENT", kTargetsJson);
        return h;
      };
      // Whole runs up to the last row, which is the unconfirmed run.
      while (written < rows - 1) {
        const bool aborted = i % 10 == 9 || written == rows - 2;
        const std::string h = next_run();
        if (aborted) {
          const std::string sql =
              "INSERT INTO intent_abort (intent_seq, artifact_hash, reason, aborted_at) VALUES "
              "(last_insert_rowid(), '" +
              h + "', 'r', 't');";
          raw.exec(sql.c_str());
        } else {
          insert(h, "", "RECONCILED", "[]");
        }
      }
      open_hash_ = next_run();
      raw.exec("COMMIT");
    }
    auto s = Store::open(path);
    if (!s) throw std::runtime_error(s.error().text());
    return std::move(*s);
  }
  TempDir dir_{"morvik-bench"};
  std::string open_hash_;
  Store store_;
};

LongLogFixture& long_log(int rows) {
  static std::map<int, std::unique_ptr<LongLogFixture>> fixtures;
  auto& f = fixtures[rows];
  if (!f) f = std::make_unique<LongLogFixture>(rows);
  return *f;
}

// append_intent of a new artifact while the newest run is unconfirmed: the duplicate check and
// the unconfirmed-run check under the write lock, then a rollback with nothing written.
void BM_AppendIntentUnconfirmedCheck(benchmark::State& state) {
  LongLogFixture& f = long_log(static_cast<int>(state.range(0)));
  const auto t = targets();
  const std::string fresh = hash_n(999'999'999);
  for (auto _ : state) {
    auto r = f.store().append_intent(fresh, kEffective, t, kNow);
    if (r || !r.error().is<morvik::core::store::StoreError::UnreconciledIntent>())
      state.SkipWithError("the unconfirmed run did not refuse the append");
  }
}
BENCHMARK(BM_AppendIntentUnconfirmedCheck)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);

void BM_LastReconciledEffectiveFromLongLog(benchmark::State& state) {
  LongLogFixture& f = long_log(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = f.store().last_reconciled_effective_from();
    if (!r || !*r) state.SkipWithError("no reconciled run found");
  }
}
BENCHMARK(BM_LastReconciledEffectiveFromLongLog)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);

// The first unconfirmed-run check of a store opened afresh (every engine start: start-up,
// sign-in, key registration, a rebuild) on the log of a long-lived install that the program's
// last start has checked already. The store is opened outside the timing; `sqlite_steps` is what
// SQLite stepped through for the check, which stays flat with the length of the log.
void BM_FreshStoreFirstCheckLongLog(benchmark::State& state) {
  LongLogFixture& f = long_log(static_cast<int>(state.range(0)));
  const std::vector<std::string> expected{f.open_hash()};
  if (f.store().unreconciled_hashes().value_or(std::vector<std::string>{}) != expected)
    state.SkipWithError("the last start's check did not find the unconfirmed run");
  uint64_t steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto opened = Store::open(f.path());
    if (!opened) {
      state.SkipWithError("open failed");
      break;
    }
    std::optional<Store> fresh(std::move(*opened));
    const uint64_t before = fresh->sqlite_vm_steps();
    state.ResumeTiming();
    auto r = fresh->unreconciled_hashes();
    state.PauseTiming();
    if (!r || *r != expected) state.SkipWithError("the unconfirmed run was not found");
    steps = fresh->sqlite_vm_steps() - before;
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["sqlite_steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_FreshStoreFirstCheckLongLog)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
