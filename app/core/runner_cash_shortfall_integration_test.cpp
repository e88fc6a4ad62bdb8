// The run engine when the cash cannot pay for a whole lot of a target: the fills are confirmed,
// but the run names what it could not buy instead of calling the target reached, and the next
// artifact is not held up by it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"

namespace morvik::core::test {
namespace {

struct ShortfallCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> holdings;  // of the artifact
  void (*setup)(EngineWorld&);
  std::string code;
  std::optional<std::string> detail;
  NotifyKind notify;
  std::vector<std::string> orders;  // "side instId size", in order
};

std::vector<std::string> taken(const EngineWorld& w) {
  std::vector<std::string> out;
  for (const auto& o : w.exchange.taken_orders())
    out.push_back(o.side + " " + o.inst_id + " " + decimal_text(o.base_sz));
  return out;
}

TEST(RunnerCashShortfallTest, ABuyTheCashCannotPayForIsNamedAndDoesNotHoldUpTheNextRun) {
  const std::string short_detail = std::string(kExecutedShortDetail);
  const ShortfallCase cases[] = {
      {"one lot at 500 with 500 USDT",
       {{"NVDA", "1"}},
       [](EngineWorld& w) {
         w.list("NVDA", "500", "500");
         w.set_usdt("500");
       },
       "executed_short",
       short_detail + "현금 부족으로 NVDA 1로트를 매수하지 못함",
       NotifyKind::Alert,
       {}},
      {"1,000 USDT in two halves of one lot at 500",
       {{"AAPL", "0.5"}, {"NVDA", "0.5"}},
       [](EngineWorld& w) {
         w.list("AAPL", "500", "500");
         w.list("NVDA", "500", "500");
         w.set_usdt("1000");
       },
       "executed_short",
       short_detail + "현금 부족으로 NVDA 1로트를 매수하지 못함",
       NotifyKind::Alert,
       {"buy XAAPL-USDT 1"}},
      {"two halves of a lot of 0.01 at 500 with 10 USDT",
       {{"AAPL", "0.5"}, {"NVDA", "0.5"}},
       [](EngineWorld& w) {
         w.list("AAPL", "500", "500", "0.01", "0.01");
         w.list("NVDA", "500", "500", "0.01", "0.01");
         w.set_usdt("10");
       },
       "executed_short",
       short_detail + "현금 부족으로 NVDA 1로트(0.01)를 매수하지 못함",
       NotifyKind::Alert,
       {"buy XAAPL-USDT 0.01"}},
      // The total is 85 USDT and a frozen 115 of MSFT: AAPL wants 10 lots, the cash pays for 8.
      {"a placed buy cut by two lots",
       {{"AAPL", "0.5"}, {"MSFT", "0.5"}},
       [](EngineWorld& w) {
         w.list("AAPL", "10", "10");
         w.list("MSFT", "10", "10", "0.1", "0.1");
         w.set_usdt("85");
         w.exchange.set_balance("XMSFT", "0", "11.5", "115");
       },
       "executed_short",
       short_detail + "현금 부족으로 AAPL 2로트를 매수하지 못함",
       NotifyKind::Alert,
       {"buy XAAPL-USDT 8"}},
      {"control: a small lot bought within the cash factor",
       {{"NVDA", "1"}},
       [](EngineWorld& w) { stock(w); },  // NVDA at 20: 50 lots wanted, 50.4 affordable
       "executed",
       std::string(kExecutedDetail),
       NotifyKind::Rebalanced,
       {"buy XNVDA-USDT 50"}},
  };
  for (const ShortfallCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w;
    c.setup(w);
    RebalanceRunner engine = w.must_engine();
    const std::string hash = w.publish(EngineWorld::artifact_spec(c.holdings));
    auto r = engine.run_cycle(test_now());
    ASSERT_TRUE(r) << r.error().text();
    OutcomeReport report = map_run_outcome(r->outcome);
    EXPECT_EQ(report.code, c.code);
    EXPECT_EQ(report.detail, c.detail);
    EXPECT_EQ(report.notify_kind, c.notify);
    EXPECT_EQ(report.artifact_hash, hash);
    EXPECT_EQ(taken(w), c.orders);
    EXPECT_FALSE(engine.pending_alarm());

    // Confirmed: nothing is left to recover, and the same artifact is not executed again.
    EXPECT_TRUE(engine.pending().empty());
    EXPECT_TRUE(w.open_store().unreconciled_hashes()->empty());
    auto again = engine.run_cycle(test_now());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(map_run_outcome(again->outcome).code, "already_executed");
    EXPECT_EQ(taken(w).size(), c.orders.size());
  }
}

// Once there is cash, the next artifact buys what the last one could not.
TEST_F(RunnerTest, TheNextArtifactBuysWhatTheCashCouldNotPayForBefore) {
  w.list("NVDA", "500", "500");
  w.set_usdt("500");
  const std::string first = w.publish(EngineWorld::artifact_spec({{"NVDA", "1"}}));
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(map_run_outcome(r->outcome).code, "executed_short");
  EXPECT_TRUE(taken(w).empty());

  w.set_usdt("1000");
  w.publish(EngineWorld::artifact_spec({{"NVDA", "1"}}, first, "2024-06-03", "2024-06-02"));
  auto next = cycle(at("2024-06-03T10:00:00+00:00"));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(map_run_outcome(next->outcome).code, "executed");
  EXPECT_EQ(taken(w), (std::vector<std::string>{"buy XNVDA-USDT 1"}));
  EXPECT_TRUE(engine().pending().empty());
}

// AAPL 0.5 / MSFT 0.5 with 85 USDT and a frozen 115 of MSFT: the AAPL buy is cut by two lots.
// Read back at once, the run names that; when its fills cannot be read back for a while (every
// state query of the order fails until the run is left unconfirmed), the later pass that confirms
// it names the same.
TEST(RunnerCashShortfallTest, ThePassThatConfirmsARunNamesWhatTheCashLeftShort) {
  const std::string expected =
      std::string(kExecutedShortDetail) + "현금 부족으로 AAPL 2로트를 매수하지 못함";
  for (const bool read_back_at_once : {true, false}) {
    SCOPED_TRACE(read_back_at_once ? "read back at once" : "confirmed on a later pass");
    EngineWorld w;
    w.list("AAPL", "10", "10");
    w.list("MSFT", "10", "10", "0.1", "0.1");
    w.set_usdt("85");
    w.exchange.set_balance("XMSFT", "0", "11.5", "115");
    // The order's 6 polls and both comparisons' read-backs.
    if (!read_back_at_once)
      w.exchange.fail_request("GET", kOrderPath, Fault::respond(500, "down"), 8);
    RebalanceRunner engine = w.must_engine();
    const std::string hash =
        w.publish(EngineWorld::artifact_spec({{"AAPL", "0.5"}, {"MSFT", "0.5"}}));
    auto r = engine.run_cycle(test_now());
    ASSERT_TRUE(r) << r.error().text();
    if (!read_back_at_once) {
      EXPECT_EQ(map_run_outcome(r->outcome).code, "verify_mismatch");
      EXPECT_EQ(engine.pending(), std::vector<std::string>{hash});
      r = engine.run_cycle(test_now());
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(engine.pending().empty()) << "confirmed";
    }
    const OutcomeReport report = map_run_outcome(r->outcome);
    EXPECT_EQ(report.code, "executed_short");
    EXPECT_EQ(report.detail, expected);
    EXPECT_EQ(report.artifact_hash, hash);
    EXPECT_EQ(taken(w), (std::vector<std::string>{"buy XAAPL-USDT 8"}));
  }
}

}  // namespace
}  // namespace morvik::core::test
