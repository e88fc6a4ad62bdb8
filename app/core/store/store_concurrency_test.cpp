// Two connections on one file, as when two processes of the program run at once: the duplicate
// check, the abort and the migrations each decide under the write lock, so neither connection can
// act on what the other is about to change.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/core/store/store.h"
#include "app/core/store/testing/store_fixtures.h"
#include "testing/rendezvous.h"

namespace morvik::core::store {
namespace {

using test::day;
using test::hash_n;
using test::RawDb;
using test::TempDir;

const UtcTime kNow = test::at(2025, 5, 6, 7, 8, 9);

// Another writer holds the write lock with an uncommitted INTENT of the same hash. The append
// must wait for that writer and then see its row, instead of checking before the lock (finding
// nothing) and appending a second INTENT once the lock is free.
TEST(StoreConcurrency, AppendWaitsForAnotherWriterAndSeesItsIntent) {
  TempDir dir;
  const auto path = dir / "c.db";
  auto store = Store::open(path);
  ASSERT_TRUE(store.has_value());
  const std::string h = hash_n(1);

  RawDb other(path);
  other.exec(
      "BEGIN IMMEDIATE; INSERT INTO intent_log (artifact_hash, effective_from, event, "
      "targets_json, committed_at) VALUES ('" +
      h + "', '2025-05-01', 'INTENT', '[]', 't')");
  std::optional<std::expected<void, StoreError>> result;
  std::thread appender([&] { result = store->append_intent(h, day(2025, 5, 1), {}, kNow); });
  // Give the appender time to reach the lock; the outcome below does not depend on it, only the
  // chance of exposing a check made outside the lock does.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  other.exec("COMMIT");
  appender.join();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().is<StoreError::DuplicateIntent>()) << result->error().text();
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM intent_log WHERE artifact_hash = '" + h + "'"), "1");
}

TEST(StoreConcurrency, RacingConnectionsAppendAndAbortEachIntentOnce) {
  TempDir dir;
  const auto path = dir / "race.db";
  ASSERT_TRUE(Store::open(path).has_value());
  constexpr int kRounds = 40;
  morvik::test::Rendezvous sync(2);
  std::atomic<int> appended[kRounds] = {}, duplicates[kRounds] = {}, aborted[kRounds] = {},
                   not_aborted[kRounds] = {}, errors{0};
  auto worker = [&] {
    auto store = Store::open(path);
    if (!store) {
      ++errors;
      return;
    }
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      auto a = store->append_intent(hash_n(i), day(2025, 5, 1), {}, kNow);
      if (a) {
        ++appended[i];
      } else if (a.error().is<StoreError::DuplicateIntent>()) {
        ++duplicates[i];
      } else {
        ++errors;
      }
      sync.arrive_and_wait();
      auto b = store->abort_intent(hash_n(i), "race", kNow);
      if (!b) {
        ++errors;
      } else if (*b) {
        ++aborted[i];
      } else {
        ++not_aborted[i];
      }
    }
  };
  std::thread t1(worker), t2(worker);
  t1.join();
  t2.join();
  EXPECT_EQ(errors, 0);
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(appended[i], 1) << i;
    EXPECT_EQ(duplicates[i], 1) << i;
    EXPECT_EQ(aborted[i], 1) << i;
    EXPECT_EQ(not_aborted[i], 1) << i;
  }
  RawDb db(path);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM intent_log"), std::to_string(kRounds));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM intent_abort"), std::to_string(kRounds));
}

// Two connections appending INTENTs of different artifacts at the same moment: exactly one is
// recorded, the other finds it unconfirmed under the write lock and is refused.
TEST(StoreConcurrency, RacingConnectionsRecordOneNewRunAtATime) {
  TempDir dir;
  const auto path = dir / "runs.db";
  ASSERT_TRUE(Store::open(path).has_value());
  constexpr int kRounds = 20;
  morvik::test::Rendezvous sync(2);
  std::atomic<int> recorded[kRounds] = {}, refused[kRounds] = {}, errors{0};
  auto worker = [&](int side) {
    auto store = Store::open(path);
    if (!store) {
      ++errors;
      return;
    }
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      const std::string h = hash_n(static_cast<uint64_t>(1000 * side + i));
      auto a = store->append_intent(h, day(2025, 5, 1), {}, kNow);
      sync.arrive_and_wait();  // both have tried; the winner's run is still open
      if (a) {
        ++recorded[i];
        if (!store->mark_reconciled(h, kNow)) ++errors;  // settled before the next round
      } else if (a.error().is<StoreError::UnreconciledIntent>()) {
        ++refused[i];
      } else {
        ++errors;
      }
    }
  };
  std::thread t1(worker, 1), t2(worker, 2);
  t1.join();
  t2.join();
  EXPECT_EQ(errors, 0);
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(recorded[i], 1) << i;
    EXPECT_EQ(refused[i], 1) << i;
  }
}

// Two processes starting at once on a new file: the second one finds the steps already applied
// by the first (the version is read again under the write lock) instead of failing on tables
// that now exist.
TEST(StoreConcurrency, SimultaneousFirstOpensBothSucceed) {
  TempDir dir;
  for (int round = 0; round < 10; ++round) {
    const auto path = dir / ("fresh-" + std::to_string(round) + ".db");
    morvik::test::Rendezvous sync(2);
    std::atomic<int> failures{0};
    std::string failure_text;
    auto opener = [&] {
      sync.arrive_and_wait();
      auto s = Store::open(path);
      if (!s) {
        failure_text = s.error().text();
        ++failures;
      }
    };
    std::thread t1(opener), t2(opener);
    t1.join();
    t2.join();
    EXPECT_EQ(failures, 0) << failure_text;
    EXPECT_EQ(RawDb(path).scalar("SELECT version FROM schema_meta"), "6");
  }
}

}  // namespace
}  // namespace morvik::core::store
