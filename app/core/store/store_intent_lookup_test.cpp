// The intent log's lookups over long histories: the same answers as the plain definitions give
// (checked against them, written as straightforward SQL over the whole log) for logs written by
// any program in any order, and query plans that reach rows through indexes instead of reading
// the whole log.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "app/core/store/intent_queries.h"
#include "app/core/store/store.h"
#include "app/core/store/testing/store_fixtures.h"

namespace morvik::core::store {
namespace {

using test::at;
using test::day;
using test::hash_n;
using test::RawDb;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// The definitions, read straight off the whole log.
constexpr const char* kOpen =
    "i.event = 'INTENT' AND i.seq NOT IN (SELECT intent_seq FROM intent_abort)";
constexpr const char* kReconciled =
    "EXISTS (SELECT 1 FROM intent_log r WHERE r.artifact_hash = i.artifact_hash AND r.event = "
    "'RECONCILED')";

std::vector<std::string> expected_unreconciled(RawDb& db) {
  std::vector<std::string> out;
  for (auto& r : db.rows(std::string("SELECT i.artifact_hash FROM intent_log i WHERE ") + kOpen +
                         " AND NOT " + kReconciled + " ORDER BY i.seq"))
    out.push_back(r[0]);
  return out;
}

std::optional<std::string> expected_last_effective_from(RawDb& db) {
  return db.scalar(std::string("SELECT i.effective_from FROM intent_log i WHERE ") + kOpen +
                   " AND " + kReconciled + " ORDER BY i.effective_from DESC, i.seq DESC LIMIT 1");
}

// Rows as any program (this one, an older one, another process) writes them.
struct Writer {
  RawDb& db;
  void intent(const std::string& hash, const std::string& effective_from) {
    db.exec(
        "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
        "committed_at) VALUES ('" +
        hash + "', '" + effective_from + "', 'INTENT', '[]', 't')");
  }
  void reconciled(const std::string& hash) {
    db.exec(
        "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
        "committed_at) VALUES ('" +
        hash + "', '', 'RECONCILED', '[]', 't')");
  }
  // Aborts the latest open INTENT of the hash, if any.
  void abort(const std::string& hash) {
    db.exec(std::string("INSERT INTO intent_abort (intent_seq, artifact_hash, reason, aborted_at) "
                        "SELECT i.seq, i.artifact_hash, 'r', 't' FROM intent_log i WHERE ") +
            "i.artifact_hash = '" + hash + "' AND " + kOpen + " ORDER BY i.seq DESC LIMIT 1");
  }
};

class IntentLookupTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Store::open(path_).has_value()); }

  // The store's answers equal the definitions' for the log as it stands.
  void expect_same_answers(Store& store, const std::string& when) {
    SCOPED_TRACE(when);
    RawDb db(path_);
    auto unreconciled = store.unreconciled_hashes();
    ASSERT_TRUE(unreconciled.has_value()) << unreconciled.error().text();
    EXPECT_EQ(*unreconciled, expected_unreconciled(db));
    auto last = store.last_reconciled_effective_from();
    ASSERT_TRUE(last.has_value()) << last.error().text();
    const auto expected = expected_last_effective_from(db);
    EXPECT_EQ(*last ? std::optional(date_text(**last)) : std::nullopt, expected);
  }

  // The append check's answer: the oldest unreconciled hash that refuses a new run, or nothing
  // (the new run is then recorded, as an INTENT of `fresh`).
  void expect_same_refusal(Store& store, const std::string& fresh, const std::string& when) {
    SCOPED_TRACE(when);
    std::vector<std::string> expected;
    {
      RawDb db(path_);
      expected = expected_unreconciled(db);
    }
    auto r = store.append_intent(fresh, day(2025, 1, 1), {}, at(2025, 1, 1));
    if (expected.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      const auto* open = r.error().get_if<StoreError::UnreconciledIntent>();
      ASSERT_NE(open, nullptr) << r.error().text();
      EXPECT_EQ(open->artifact_hash, expected.front());
    }
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "log.db";
};

// Each log as a list of writes; every one is checked with a store opened on it afresh and with one
// that was open while the log was written and asked after every write.
TEST_F(IntentLookupTest, LogsOfEveryShapeGiveTheAnswersOfTheDefinitions) {
  const std::string A = hash_n(0xa), B = hash_n(0xb), C = hash_n(0xc), D = hash_n(0xd);
  using Step = std::function<void(Writer&)>;
  const std::pair<const char*, std::vector<Step>> logs[] = {
      {"empty", {}},
      {"every run reconciled",
       {[&](Writer& w) { w.intent(A, "2025-01-01"); }, [&](Writer& w) { w.reconciled(A); },
        [&](Writer& w) { w.intent(B, "2025-01-02"); }, [&](Writer& w) { w.reconciled(B); }}},
      {"the newest run unconfirmed",
       {[&](Writer& w) { w.intent(A, "2025-01-01"); }, [&](Writer& w) { w.reconciled(A); },
        [&](Writer& w) { w.intent(B, "2025-01-02"); }}},
      {"aborted runs",
       {[&](Writer& w) { w.intent(A, "2025-01-01"); }, [&](Writer& w) { w.abort(A); },
        [&](Writer& w) { w.intent(A, "2025-01-03"); }, [&](Writer& w) { w.abort(A); },
        [&](Writer& w) { w.intent(B, "2025-01-02"); }, [&](Writer& w) { w.reconciled(B); }}},
      {"a reconciled run aborted afterwards",
       {[&](Writer& w) { w.intent(A, "2025-02-01"); }, [&](Writer& w) { w.reconciled(A); },
        [&](Writer& w) { w.intent(B, "2025-01-01"); }, [&](Writer& w) { w.reconciled(B); },
        [&](Writer& w) { w.abort(A); }}},
      {"interleaved: an older run left open behind a confirmed one",
       {[&](Writer& w) { w.intent(A, "2025-01-01"); },
        [&](Writer& w) { w.intent(B, "2025-01-02"); }, [&](Writer& w) { w.reconciled(B); },
        [&](Writer& w) { w.intent(C, "2025-01-03"); }, [&](Writer& w) { w.reconciled(A); },
        [&](Writer& w) { w.abort(C); }}},
      {"a RECONCILED row before its INTENT counts for it",
       {[&](Writer& w) { w.reconciled(C); }, [&](Writer& w) { w.intent(D, "2025-01-01"); },
        [&](Writer& w) { w.intent(C, "2025-01-02"); }, [&](Writer& w) { w.reconciled(D); }}},
      {"effective dates out of order and tied",
       {[&](Writer& w) { w.intent(A, "2025-04-01"); }, [&](Writer& w) { w.reconciled(A); },
        [&](Writer& w) { w.intent(B, "2025-03-01"); }, [&](Writer& w) { w.reconciled(B); },
        [&](Writer& w) { w.intent(C, "2025-04-01"); }, [&](Writer& w) { w.reconciled(C); },
        [&](Writer& w) { w.intent(D, "2025-05-01"); }, [&](Writer& w) { w.abort(D); }}},
  };
  for (const auto& [name, steps] : logs) {
    SCOPED_TRACE(name);
    std::filesystem::remove(path_);
    auto watching = Store::open(path_);
    ASSERT_TRUE(watching.has_value());
    expect_same_answers(*watching, "before any write");
    {
      RawDb db(path_);
      Writer w{db};
      for (size_t i = 0; i < steps.size(); ++i) {
        steps[i](w);
        expect_same_answers(*watching, "after write " + std::to_string(i + 1));
      }
    }
    auto fresh = Store::open(path_);
    ASSERT_TRUE(fresh.has_value());
    expect_same_answers(*fresh, "opened afterwards");
    expect_same_refusal(*fresh, hash_n(0xf1), "append on the store opened afterwards");
    expect_same_refusal(*watching, hash_n(0xf2), "append on the store that watched");
    expect_same_answers(*watching, "after the appends");
  }
}

// A long history written in random order by this store and by other writers, and the store
// asked between the writes: its answers never drift from the definitions'.
TEST_F(IntentLookupTest, RandomHistoriesKeepTheAnswersOfTheDefinitions) {
  std::mt19937 random(20250301);
  auto store = Store::open(path_);
  ASSERT_TRUE(store.has_value());
  RawDb db(path_);
  Writer w{db};
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 400; ++step) {
    const std::string h = hash_n(static_cast<uint64_t>(pick(12)));
    switch (pick(6)) {
      case 0:
      case 1:
        w.intent(h, "2025-0" + std::to_string(1 + pick(9)) + "-1" + std::to_string(pick(10)));
        break;
      case 2:
        w.reconciled(h);
        break;
      case 3:
        w.abort(h);
        break;
      case 4:
        expect_same_refusal(*store, hash_n(1000 + static_cast<uint64_t>(step)),
                            "append at step " + std::to_string(step));
        break;
      default:
        (void)store->abort_intent(h, "r", at(2025, 1, 1));
        break;
    }
    expect_same_answers(*store, "step " + std::to_string(step));
  }
}

// The first check of every engine start: a store opened afresh on a long log, which an earlier
// store (the program's last start) has checked, reads no more of it for 5,000 settled runs than
// for 50: what SQLite steps through stays flat. Its answers are those of the definitions.
TEST_F(IntentLookupTest, AFreshlyOpenedStoresFirstCheckDoesNotReadTheSettledHistory) {
  auto first_check_steps = [&](int runs) -> uint64_t {
    std::filesystem::remove(path_);
    (void)Store::open(path_);
    {
      RawDb db(path_);
      Writer w{db};
      db.exec("BEGIN");
      for (int i = 0; i < runs; ++i) {
        const std::string h = hash_n(static_cast<uint64_t>(i));
        w.intent(h, "2025-01-01");
        if (i % 10 == 9) {
          w.abort(h);
        } else {
          w.reconciled(h);
        }
      }
      w.intent(hash_n(999'999), "2025-01-02");  // the newest run, unconfirmed
      db.exec("COMMIT");
    }
    {
      auto last_start = Store::open(path_);
      EXPECT_EQ(last_start->unreconciled_hashes().value(),
                std::vector<std::string>{hash_n(999'999)});
    }
    auto fresh = Store::open(path_);
    EXPECT_TRUE(fresh.has_value());
    const uint64_t start = fresh->sqlite_vm_steps();
    EXPECT_EQ(fresh->unreconciled_hashes().value(), std::vector<std::string>{hash_n(999'999)});
    const uint64_t steps = fresh->sqlite_vm_steps() - start;
    expect_same_answers(*fresh, std::to_string(runs) + " runs");
    return steps;
  };
  const uint64_t short_log = first_check_steps(50);
  const uint64_t long_log = first_check_steps(5'000);
  EXPECT_LE(long_log, short_log * 2 + 100) << "50 runs: " << short_log << " steps";
}

// The text of every line of a statement's query plan.
std::vector<std::string> plan_of(RawDb& db, const char* sql) {
  std::vector<std::string> lines;
  for (auto& row : db.rows(std::string("EXPLAIN QUERY PLAN ") + sql)) lines.push_back(row.back());
  return lines;
}

// The two lookups of every cycle reach their rows through indexes: a seq range or the effective
// date index for the log, the hash index for RECONCILED rows and the unique index for aborts;
// no whole-log scan in seq order and no sort of the whole log.
TEST_F(IntentLookupTest, TheCyclesLookupsReachTheirRowsThroughIndexes) {
  RawDb db(path_);
  const struct {
    const char* name;
    const char* sql;
    std::string outer;  // how the log itself is read
  } lookups[] = {
      {"unconfirmed-run check", detail::kOldestUnreconciledFrom,
       "SEARCH i USING INTEGER PRIMARY KEY (rowid>?)"},
      {"unreconciled intents", detail::kUnreconciledFrom,
       "SEARCH i USING INTEGER PRIMARY KEY (rowid>?)"},
      {"last reconciled effective date", detail::kLastReconciledEffectiveFrom,
       std::string("SCAN i USING INDEX ") + detail::kIntentEffectiveIndex},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.name);
    const auto plan = plan_of(db, l.sql);
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.front(), l.outer);
    for (const auto& line : plan) {
      EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
      EXPECT_EQ(line.find("LIST SUBQUERY"), std::string::npos) << line;
      if (line.starts_with("SEARCH a ")) {
        EXPECT_EQ(line,
                  "SEARCH a USING COVERING INDEX sqlite_autoindex_intent_abort_1 "
                  "(intent_seq=?)");
      }
      if (line.starts_with("SEARCH r ") || line.starts_with("SCAN r")) {
        EXPECT_EQ(line, "SEARCH r USING INDEX idx_intent_hash (artifact_hash=?)");
      }
    }
  }
}

}  // namespace
}  // namespace morvik::core::store
