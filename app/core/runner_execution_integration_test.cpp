// The run engine's main road: a cycle without an artifact, a run from the artifact to its
// confirmed targets, and the selling of the symbols a later artifact drops (dust included).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"

namespace morvik::core::test {
namespace {

TEST_F(RunnerTest, NoArtifactIsIdleAndTouchesNothing) {
  EXPECT_EQ(engine().phase(), RunPhase::Idle) << "a new engine starts at Idle";
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "idle");
  EXPECT_FALSE(r->reconciled);
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(w.exchange.request_count(), 0u);
  EXPECT_FALSE(engine().pending_alarm());
}

TEST_F(RunnerTest, ExecutesRecordsAndThenReportsAlreadyExecuted) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  const UtcTime now = at("2024-03-05T10:00:00.120+00:00");
  auto r = cycle(now);
  ASSERT_TRUE(r) << r.error().text();
  OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "executed");
  EXPECT_EQ(report.artifact_hash, hash);
  EXPECT_EQ(report.notify_kind, NotifyKind::Rebalanced);

  auto rows = log();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event, "INTENT");
  EXPECT_EQ(rows[0].artifact_hash, hash);
  EXPECT_EQ(rows[0].effective_from, "2024-03-05");
  EXPECT_EQ(rows[0].targets_json,
            R"([{"symbol":"AAPL","target_weight":"0.5"},{"symbol":"MSFT","target_weight":"0.5"}])");
  EXPECT_EQ(rows[1].event, "RECONCILED");
  for (const auto& row : rows) EXPECT_EQ(row.committed_at, "2024-03-05T10:00:00.120+00:00");
  auto s = w.open_store();
  EXPECT_EQ(*s.strategy_anchor("composite_equal_k10"), hash);
  EXPECT_EQ(*s.legacy_chain_anchor(), hash);
  EXPECT_TRUE(engine().pending().empty());
  EXPECT_EQ(w.holding("AAPL"), dec("5"));
  EXPECT_EQ(w.holding("MSFT"), dec("10"));
  EXPECT_GT(w.sleeper.calls, 0u) << "order pauses go through the injected sleeper";

  const size_t orders = w.order_posts();
  auto again = cycle(now);
  ASSERT_TRUE(again);
  EXPECT_EQ(outcome_code(again), "already_executed");
  EXPECT_EQ(map_run_outcome(again->outcome).artifact_hash, hash);
  EXPECT_EQ(w.order_posts(), orders);
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(RunnerTest, DroppedSymbolsOfTheLastRunAreSoldAtWeightZero) {
  const std::string h1 = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  ASSERT_EQ(outcome_code(cycle()), "executed");

  const std::string h2 = w.publish(EngineWorld::artifact_spec({{"AAPL", "0.6"}, {"NVDA", "0.4"}},
                                                              h1, "2024-03-06", "2024-03-05"));
  auto r = cycle(at("2024-03-06T09:00:00+00:00"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "executed");
  auto targets = *w.open_store().intent_targets(h2);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].symbol, "AAPL");
  EXPECT_EQ(targets[0].target_weight.to_string(), "0.6");
  EXPECT_EQ(targets[1].symbol, "NVDA");
  EXPECT_EQ(targets[2].symbol, "MSFT");
  EXPECT_EQ(targets[2].target_weight.to_string(), "0");
  EXPECT_EQ(w.holding("MSFT"), Decimal());
  EXPECT_EQ(*w.open_store().strategy_anchor("composite_equal_k10"), h2);
}

// MSFT, dropped while the exchange briefly does not list it, cannot be sold (no order) and the
// run is confirmed; while MSFT is still held, every following run keeps it at weight zero, so the
// first one after it is listed again sells it. TSLA, the user's own holding that no run of the
// engine ever held, is never a target and never sold.
TEST_F(RunnerTest, ADroppedSymbolThatCouldNotBeSoldIsSoldByALaterRun) {
  w.list("AAPL", "100", "100", "0.01", "0.01");
  w.list("NVDA", "20", "20", "0.01", "0.01");
  w.list("TSLA", "10", "10");
  w.hold("TSLA", "3", "30");
  const std::string h1 = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  ASSERT_EQ(outcome_code(cycle()), "executed");
  ASSERT_EQ(w.holding("MSFT"), dec("10"));

  auto listed = [&](bool on) {
    if (on) {
      w.list("MSFT", "50", "50");
    } else {
      w.exchange.with_account([](FakeAccount& a) { return a.instruments.erase("XMSFT-USDT"); });
    }
  };
  auto run = [&](const std::string& prev, const char* day, const char* as_of) {
    const std::string h =
        w.publish(EngineWorld::artifact_spec({{"AAPL", "0.5"}, {"NVDA", "0.5"}}, prev, day, as_of));
    auto r = cycle(at((std::string(day) + "T09:00:00+00:00").c_str()));
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(outcome_code(r), "executed");
    return h;
  };
  auto symbols = [&](const std::string& hash) {
    std::vector<std::string> out;
    const auto targets = *w.open_store().intent_targets(hash);
    for (const auto& t : targets) out.push_back(t.symbol + "=" + t.target_weight.to_string());
    return out;
  };
  using Symbols = std::vector<std::string>;

  listed(false);
  const std::string h2 = run(h1, "2024-03-06", "2024-03-05");
  EXPECT_EQ(symbols(h2), (Symbols{"AAPL=0.5", "NVDA=0.5", "MSFT=0"}));
  EXPECT_EQ(engine().broker().client.intents().at("MSFT").outcome.kind,
            okx::IntentOutcome::Kind::NoOrder);
  EXPECT_EQ(w.holding("MSFT"), dec("10"));

  // Still not listed, and the engine restarted: the holdings alone keep it.
  drop_engine();
  const std::string h3 = run(h2, "2024-03-07", "2024-03-06");
  EXPECT_EQ(symbols(h3), (Symbols{"AAPL=0.5", "NVDA=0.5", "MSFT=0"}));
  EXPECT_EQ(w.holding("MSFT"), dec("10"));

  listed(true);
  const std::string h4 = run(h3, "2024-03-08", "2024-03-07");
  EXPECT_EQ(symbols(h4), (Symbols{"AAPL=0.5", "NVDA=0.5", "MSFT=0"}));
  EXPECT_EQ(w.holding("MSFT"), Decimal());

  // Sold: no longer a target, even though the user has bought some again since.
  w.hold("MSFT", "4", "200");
  const std::string h5 = run(h4, "2024-03-09", "2024-03-08");
  EXPECT_EQ(symbols(h5), (Symbols{"AAPL=0.5", "NVDA=0.5"}));
  EXPECT_EQ(w.holding("MSFT"), dec("4"));

  EXPECT_EQ(w.holding("TSLA"), dec("3"));
  for (const auto& row : log()) EXPECT_EQ(row.targets_json.find("TSLA"), std::string::npos);
  for (const auto& order : w.exchange.taken_orders()) EXPECT_NE(order.inst_id, "XTSLA-USDT");
}

// The exchange takes the fee of a buy in the token, so AAPL, bought and then dropped, keeps
// 0.00495 after its sell: less than one lot, which no order can ever sell.
class DustTest : public RunnerTest {
 protected:
  // Runs the first artifact (AAPL and MSFT) and publishes the second (MSFT and NVDA, so AAPL is
  // sold at weight zero); returns the second's hash.
  std::string buy_then_drop_aapl() {
    w.exchange.set_fee_rate("0.001");
    w.list("AAPL", "100", "100", "0.01", "0.01");
    const std::string h1 = w.publish(EngineWorld::artifact_spec(kHalfHalf));
    EXPECT_EQ(outcome_code(cycle()), "executed");
    EXPECT_EQ(w.holding("AAPL"), dec("5.04495"));
    return w.publish(EngineWorld::artifact_spec({{"MSFT", "0.5"}, {"NVDA", "0.5"}}, h1,
                                                "2024-03-06", "2024-03-05"));
  }
  // A later artifact runs as usual: the dust blocks nothing.
  void next_artifact_runs(const std::string& prev) {
    const size_t orders = w.order_posts();
    w.publish(EngineWorld::artifact_spec({{"MSFT", "1"}}, prev, "2024-03-07", "2024-03-06"));
    EXPECT_EQ(outcome_code(cycle(at("2024-03-07T09:00:00+00:00"))), "executed");
    EXPECT_GT(w.order_posts(), orders);
    EXPECT_TRUE(unreconciled().empty());
  }
};

TEST_F(DustTest, DustAfterADropSeenFilledWhilePollingConfirmsTheRun) {
  const std::string h2 = buy_then_drop_aapl();
  auto r = cycle(at("2024-03-06T09:00:00+00:00"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "executed") << map_run_outcome(r->outcome).detail.value_or("");
  EXPECT_EQ(w.holding("AAPL"), dec("0.00495"));
  EXPECT_EQ(engine().broker().client.intents().at("AAPL").outcome.kind,
            okx::IntentOutcome::Kind::DustLeft);
  EXPECT_FALSE(engine().pending_alarm());
  next_artifact_runs(h2);
}

TEST_F(DustTest, DustAfterADropSeenFilledByALaterReadBackSettlesTheRun) {
  const std::string h2 = buy_then_drop_aapl();
  // The orders fill at once, but no order state can be read during the run: the fills are seen
  // only by the settling step of the next cycle, which finds them filled and only dust held.
  w.exchange.fail_request("GET", kOrderPath, Fault::respond(500, "down"));
  auto r = cycle(at("2024-03-06T09:00:00+00:00"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "verify_mismatch");
  EXPECT_EQ(engine().pending(), std::vector<std::string>{h2});
  EXPECT_EQ(engine().broker().client.intents().at("AAPL").outcome.kind,
            okx::IntentOutcome::Kind::Unconfirmed);
  w.exchange.clear_faults();
  auto settled = cycle(at("2024-03-06T10:00:00+00:00"));
  ASSERT_TRUE(settled) << settled.error().text();
  ASSERT_TRUE(settled->reconciled);
  EXPECT_EQ(settled->reconciled->reconciled, std::vector<std::string>{h2});
  EXPECT_TRUE(unreconciled().empty());
  EXPECT_EQ(w.holding("AAPL"), dec("0.00495"));
  next_artifact_runs(h2);
}

}  // namespace
}  // namespace morvik::core::test
