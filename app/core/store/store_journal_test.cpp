// The order journal: an order is recorded under its run's open INTENT before it is sent and
// completed once its fill is known; the runs since the last confirmed one come back with their
// orders; a file written before the journal opens, keeps its runs (as runs without a journal) and
// journals the runs written after.

#include <gtest/gtest.h>

#include "app/core/store/store.h"
#include "app/core/store/testing/store_fixtures.h"

namespace morvik::core::store {
namespace {

using test::at;
using test::day;
using test::dec;
using test::hash_n;
using test::RawDb;
using test::target;
using test::TempDir;

RunOrder order(const char* id, const char* symbol, const char* side, const char* asked) {
  return RunOrder{id, symbol, std::string("X") + symbol + "-USDT", side, dec(asked), {}, {}};
}

class JournalTest : public testing::Test {
 protected:
  Store open() {
    auto s = Store::open(path_);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return std::move(*s);
  }
  void append(Store& s, const std::string& hash) {
    auto r = s.append_intent(hash, day(2024, 3, 5), std::vector{target("AAPL", "1")}, now_);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "m.db";
  UtcTime now_ = at(2024, 3, 5, 10);
};

TEST_F(JournalTest, OrdersAreRecordedUnderTheOpenRunAndCompletedOnceTheirFillIsKnown) {
  Store s = open();
  ASSERT_TRUE(s.keeps_journal());
  const std::string h1 = hash_n(1), h2 = hash_n(2);
  append(s, h1);
  ASSERT_TRUE(s.record_order(h1, order("mvA01", "AAPL", "sell", "10"), now_));
  ASSERT_TRUE(s.record_order(h1, order("mvA02", "NVDA", "buy", "10.5"), now_));
  // A client order id is recorded once: a second record of it is refused (the order is not sent).
  EXPECT_FALSE(s.record_order(h1, order("mvA02", "NVDA", "buy", "1"), now_));
  ASSERT_TRUE(s.record_order_end("mvA02", "7001", dec("10.5"), dec("-0.0105"), now_));
  ASSERT_TRUE(s.record_order_end("mvA01", std::nullopt, Decimal(), std::nullopt, now_));

  auto orders = s.run_orders(h1);
  ASSERT_TRUE(orders && *orders);
  ASSERT_EQ((*orders)->size(), 2u);
  EXPECT_EQ((**orders)[0],
            (RunOrder{"mvA01", "AAPL", "XAAPL-USDT", "sell", dec("10"), {}, Decimal()}));
  EXPECT_EQ((**orders)[1], (RunOrder{"mvA02", "NVDA", "XNVDA-USDT", "buy", dec("10.5"), "7001",
                                     dec("10.5"), dec("-0.0105")}));

  // No open run of the hash: nothing is recorded, and the caller sends nothing.
  EXPECT_FALSE(s.record_order(h2, order("mvB01", "AAPL", "buy", "1"), now_));
  ASSERT_TRUE(s.abort_intent(h1, "r", now_));
  EXPECT_FALSE(s.record_order(h1, order("mvA03", "AAPL", "buy", "1"), now_));
  EXPECT_EQ(*s.run_orders(h1), std::nullopt) << "aborted: no open run";

  // The aborted run and the next one are the runs since the last confirmed one, with their orders
  // and waits; a retry of the same hash is a run of its own.
  append(s, h1);
  ASSERT_TRUE(s.record_order(h1, order("mvA01r2", "AAPL", "sell", "4"), now_));
  ASSERT_TRUE(s.set_run_wait(h1, RunWait{{"AAPL"}, {"MSFT", "NVDA"}}));
  EXPECT_EQ(*s.run_wait(h1), (RunWait{{"AAPL"}, {"MSFT", "NVDA"}}));
  auto runs = s.runs_since_last_reconciled();
  ASSERT_TRUE(runs) << runs.error().text();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_TRUE((*runs)[0].aborted);
  EXPECT_TRUE((*runs)[0].journaled);
  EXPECT_EQ((*runs)[0].orders.size(), 2u);
  EXPECT_FALSE((*runs)[1].aborted);
  ASSERT_EQ((*runs)[1].orders.size(), 1u);
  EXPECT_EQ((*runs)[1].orders[0].filled, std::nullopt) << "no end known";
  ASSERT_TRUE(s.set_run_wait(h1, std::nullopt));
  EXPECT_EQ(*s.run_wait(h1), std::nullopt);

  // Confirmed: nothing is since the last confirmed run.
  ASSERT_TRUE(s.mark_reconciled(h1, now_));
  EXPECT_TRUE(s.runs_since_last_reconciled()->empty());

  // Another connection on the file sees the same journal.
  Store other = open();
  EXPECT_EQ((*other.run_orders(h1))->size(), 1u);
}

// A file of schema version 4 (before the journal) with an open run: it opens at version 5, its run
// reads as one without a journal, and a run written afterwards is journaled.
TEST_F(JournalTest, AFileWrittenBeforeTheJournalKeepsItsRunsAndJournalsTheNextOnes) {
  const std::string old_run = hash_n(1), new_run = hash_n(2);
  {
    auto s = Store::open_with_migrations(path_, builtin_migrations().first(4));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_FALSE(s->keeps_journal());
    ASSERT_TRUE(s->append_intent(old_run, day(2024, 3, 5), std::vector{target("NVDA", "1")}, now_));
    EXPECT_EQ(*s->run_orders(old_run), std::nullopt);
    ASSERT_TRUE(s->abort_intent(old_run, "r", now_));
  }
  Store s = open();
  EXPECT_EQ(RawDb(path_).scalar("SELECT version FROM schema_meta WHERE id = 1"), "6");
  EXPECT_EQ(*s.run_orders(old_run), std::nullopt);
  append(s, new_run);
  ASSERT_TRUE(s.record_order(new_run, order("mvN01", "AAPL", "buy", "3"), now_));
  auto runs = s.runs_since_last_reconciled();
  ASSERT_TRUE(runs) << runs.error().text();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].artifact_hash, old_run);
  EXPECT_FALSE((*runs)[0].journaled) << "the older program's run: read as before";
  EXPECT_EQ((*runs)[0].targets, std::vector{target("NVDA", "1")});
  EXPECT_TRUE((*runs)[1].journaled);
  EXPECT_EQ((*runs)[1].orders.size(), 1u);
}

}  // namespace
}  // namespace morvik::core::store
