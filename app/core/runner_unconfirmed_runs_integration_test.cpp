// The run engine's unconfirmed runs: a run that stays open blocks newer artifacts until it is
// settled or reset, across engines, restarts and failing store writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"

namespace morvik::core::test {
namespace {

// Two engines on one store file, as two processes of the program: the second was built before the
// first recorded its run, so its own memory holds no pending run. While the first run is
// unconfirmed, the second places no order for a newer artifact: the store refuses the INTENT.
TEST_F(RunnerTest, ASecondEngineOnTheSameStoreWaitsForTheFirstOnesOpenRun) {
  RebalanceRunner second = w.must_engine();
  const std::string first_hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  for (const char* s : {"AAPL", "MSFT"})
    w.exchange.set_fill_script(okx::stock_token_inst_id(s), morvik::test::FillScript::stays_live());
  ASSERT_EQ(outcome_code(cycle()), "verify_mismatch");
  ASSERT_EQ(engine().pending(), std::vector<std::string>{first_hash});
  ASSERT_TRUE(second.pending().empty());

  const std::string newer = w.publish(
      EngineWorld::artifact_spec({{"NVDA", "1"}}, std::nullopt, "2024-03-05", "2024-03-04"));
  ASSERT_NE(newer, first_hash);
  const size_t posts = w.order_posts();
  auto r = second.run_cycle(test_now());
  EXPECT_EQ(outcome_code(r), "recovery_required");
  EXPECT_EQ(second.phase(), RunPhase::Idle);
  EXPECT_EQ(w.order_posts(), posts) << "no order while the first run is open";
  EXPECT_FALSE(*w.open_store().has_intent(newer));
  EXPECT_EQ(second.pending(), std::vector<std::string>{first_hash}) << "now it knows";
  // Its next cycle stops before fetching anything, as for a run of its own.
  const size_t fetches = artifact_fetches();
  EXPECT_EQ(outcome_code(second.run_cycle(test_now())), "recovery_required");
  EXPECT_EQ(artifact_fetches(), fetches);
}

TEST_F(RunnerTest, UnfilledOrdersAreAMismatchAfterOneRecheckAndSettleLater) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  // Live through the six fill polls and both read-backs; filled by the next query, which comes
  // after the next settling attempt has read the holdings.
  for (const char* s : {"AAPL", "MSFT"})
    w.exchange.set_fill_script(okx::stock_token_inst_id(s),
                               morvik::test::FillScript::after_polls(8));
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "verify_mismatch");
  const std::string detail = "체결 대조 불일치(재시도 1회 종료): 미체결 심볼 AAPL, MSFT";
  EXPECT_EQ(report.detail, detail);
  auto alarm = engine().take_pending_alarm();
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->kind, AlarmKind::VerifyMismatch);
  EXPECT_EQ(alarm->message, detail);
  EXPECT_EQ(engine().pending(), std::vector<std::string>{hash});
  EXPECT_EQ(unreconciled(), std::vector<std::string>{hash});

  // While the run is open nothing new is fetched or ordered.
  const size_t fetches = artifact_fetches();
  const size_t orders = w.order_posts();
  auto blocked = cycle();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(outcome_code(blocked), "recovery_required");
  EXPECT_EQ(artifact_fetches(), fetches);
  EXPECT_EQ(w.order_posts(), orders);

  // The orders have filled: the same engine settles the run from its memory.
  auto settled = cycle();
  ASSERT_TRUE(settled) << settled.error().text();
  ASSERT_TRUE(settled->reconciled);
  EXPECT_EQ(settled->reconciled->reconciled, std::vector<std::string>{hash});
  EXPECT_TRUE(settled->reconciled->still_pending.empty());
  EXPECT_EQ(outcome_code(settled), "already_executed");
  EXPECT_TRUE(unreconciled().empty());
  EXPECT_EQ(w.order_posts(), orders);
}

TEST_F(RunnerTest, RestartedEngineBlocksUntilResetAndThenBuysOnlyWhatIsMissing) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  // The orders fill at once, but no order state can be read during the run.
  w.exchange.fail_request("GET", kOrderPath, Fault::respond(500, "down"));
  auto first = cycle();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(map_run_outcome(first->outcome).detail,
            "체결 대조 불일치(재시도 1회 종료): 브로커 HTTP 오류 500: down");
  w.exchange.clear_faults();
  drop_engine();

  // A new engine has no memory of the orders: the run stays open and blocks.
  const size_t orders = w.order_posts();
  EXPECT_EQ(engine().pending(), std::vector<std::string>{hash});
  auto blocked = cycle();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(outcome_code(blocked), "recovery_required");
  EXPECT_EQ(w.order_posts(), orders);

  auto reset = engine().reset_unconfirmed_runs(test_now());
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, 1u);
  EXPECT_TRUE(engine().pending().empty());
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "executed");
  EXPECT_EQ(w.order_posts(), orders) << "the holdings were already on target";
  EXPECT_EQ(w.holding("AAPL"), dec("5"));
  EXPECT_EQ(w.holding("MSFT"), dec("10"));
}

TEST_F(RunnerTest, StoreFailureIsAnEngineErrorAndTheNextCycleStartsNormally) {
  w.publish(EngineWorld::artifact_spec(kHalfHalf));
  engine();
  raw_sql(w, "ALTER TABLE intent_abort RENAME TO intent_abort_away");
  auto r = cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(outcome_code(r), "error");
  EXPECT_TRUE(r.error().text().starts_with("저장소: SQLite 오류: ")) << r.error().text();
  EXPECT_EQ(w.order_posts(), 0u);
  raw_sql(w, "ALTER TABLE intent_abort_away RENAME TO intent_abort");
  auto again = cycle();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(outcome_code(again), "executed");
}

TEST_F(RunnerTest, PendingRunWithoutTargetsSettlesOnItsReadBack) {
  const std::string empty_run = "sha256:" + std::string(64, 'e');
  ASSERT_TRUE(w.open_store().append_intent(empty_run, *parse_date("2024-03-01"), {}, test_now()));
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->reconciled);
  EXPECT_EQ(r->reconciled->reconciled, std::vector<std::string>{empty_run});
  EXPECT_EQ(outcome_code(r), "idle");
  EXPECT_TRUE(unreconciled().empty());
}

TEST_F(RunnerTest, ResetThatFailsPartWayKeepsTheRunsItDidNotAbort) {
  const std::string h1 = "sha256:" + std::string(64, '1');
  const std::string h2 = "sha256:" + std::string(64, '2');
  {
    auto s = w.open_store();
    std::vector<OrderIntent> t = {{"AAPL", dec("1")}};
    ASSERT_TRUE(s.append_intent(h1, *parse_date("2024-03-01"), t, test_now()));
  }
  // A second unconfirmed run, as an older installation could have left it (a new INTENT is
  // refused while one is unconfirmed).
  raw_sql(w,
          "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
          "committed_at) VALUES ('" +
              h2 + R"(', '2024-03-02', 'INTENT', '[{"symbol":"AAPL","target_weight":"1"}]', 't'))");
  EXPECT_EQ(engine().pending(), (std::vector<std::string>{h1, h2}));
  raw_sql(w, "CREATE TRIGGER refuse_h2 BEFORE INSERT ON intent_abort WHEN NEW.artifact_hash = '" +
                 h2 + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto reset = engine().reset_unconfirmed_runs(test_now());
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().text().starts_with("저장소: SQLite 오류: ")) << reset.error().text();
  EXPECT_EQ(engine().pending(), std::vector<std::string>{h2});
  EXPECT_EQ(unreconciled(), std::vector<std::string>{h2});
  w.publish(EngineWorld::artifact_spec(kHalfHalf));
  EXPECT_EQ(outcome_code(cycle()), "recovery_required") << "no newer artifact runs meanwhile";
  EXPECT_EQ(w.order_posts(), 0u);

  raw_sql(w, "DROP TRIGGER refuse_h2");
  reset = engine().reset_unconfirmed_runs(test_now());
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, 1u);
  EXPECT_TRUE(engine().pending().empty());
  // A hash without an open INTENT counts nothing.
  EXPECT_EQ(*engine().reset_unconfirmed_runs(test_now()), 0u);
}

// An INTENT that stays open on disk because its abort or its RECONCILED row could not be written
// blocks new orders in the same engine too, as it would in an engine built afresh on the store.
TEST_F(RunnerTest, AbortThatFailsKeepsTheRunBlockingNewerArtifacts) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  engine();
  raw_sql(w,
          "CREATE TRIGGER refuse_abort BEFORE INSERT ON intent_abort "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  w.exchange.fail_request("POST", kOrderPath, order_refusal());
  auto r = cycle();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("저장소: SQLite 오류: ")) << r.error().text();
  EXPECT_EQ(engine().pending(), std::vector<std::string>{hash});
  EXPECT_EQ(unreconciled(), std::vector<std::string>{hash});

  const size_t posts = w.order_posts();
  w.exchange.clear_faults();
  w.publish(EngineWorld::artifact_spec({{"AAPL", "1"}}, std::nullopt, "2024-03-05", "2024-03-04"));
  EXPECT_EQ(outcome_code(cycle()), "recovery_required");
  EXPECT_EQ(w.order_posts(), posts) << "no order while the INTENT is open";
}

TEST_F(RunnerTest, ReconciledRowThatFailsIsSettledByTheNextCycle) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  engine();
  raw_sql(w,
          "CREATE TRIGGER refuse_reconciled BEFORE INSERT ON intent_log "
          "WHEN NEW.event = 'RECONCILED' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = cycle();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("저장소: SQLite 오류: ")) << r.error().text();
  EXPECT_EQ(engine().pending(), std::vector<std::string>{hash});
  const size_t posts = w.order_posts();

  raw_sql(w, "DROP TRIGGER refuse_reconciled");
  auto again = cycle();
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(again->reconciled);
  EXPECT_EQ(again->reconciled->reconciled, std::vector<std::string>{hash});
  EXPECT_EQ(outcome_code(again), "already_executed");
  EXPECT_TRUE(unreconciled().empty());
  EXPECT_EQ(w.order_posts(), posts);
}

}  // namespace
}  // namespace morvik::core::test
