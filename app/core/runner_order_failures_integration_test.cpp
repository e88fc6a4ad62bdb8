// The run engine when the exchange refuses or fails: the pre-check, rejected and lost orders,
// failures before any order was sent, and a failure at every request of a run in turn.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"

namespace morvik::core::test {
namespace {

TEST_F(RunnerTest, PrecheckRefusalIsBrokerUnavailableBeforeAnyIntent) {
  w.publish(EngineWorld::artifact_spec({{"AAPL", "0.5"}, {"TSLA", "0.5"}}));
  auto r = cycle();
  ASSERT_TRUE(r);
  OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "broker_unavailable");
  EXPECT_EQ(
      report.detail,
      "주문 준비 실패(주문 미접수): 거래할 수 없는 종목이 있어 이번에는 실행하지 않습니다: TSLA "
      "(OKX 미상장)");
  EXPECT_FALSE(engine().pending_alarm());
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(w.order_posts(), 0u);
}

TEST_F(RunnerTest, AllowListRefusalCarriesTheHint) {
  w.publish(EngineWorld::artifact_spec(kHalfHalf));
  w.exchange.fail_path("/api/v5/account/balance", Fault::ip_not_allowed());
  auto r = cycle();
  ASSERT_TRUE(r);
  OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "broker_unavailable");
  ASSERT_TRUE(report.detail);
  EXPECT_NE(report.detail->find("50110"), std::string::npos);
  EXPECT_TRUE(report.detail->ends_with(kAllowListHint)) << *report.detail;
  EXPECT_TRUE(log().empty());
}

TEST_F(RunnerTest, EveryOrderRejectedAbortsTheIntentAndTheNextCycleRetries) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  w.exchange.fail_request("POST", kOrderPath, order_refusal());
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "orders_not_submitted");
  const std::string joined =
      "AAPL: 거래소 API 오류 code=51008: Order failed. Insufficient balance; "
      "MSFT: 거래소 API 오류 code=51008: Order failed. Insufficient balance";
  EXPECT_EQ(report.detail,
            "주문이 모두 거부되어 접수되지 않았습니다(다음 확인 때 다시 시도합니다): " + joined);
  auto alarm = engine().take_pending_alarm();
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->kind, AlarmKind::OrdersRejected);
  EXPECT_EQ(alarm->message, joined);
  EXPECT_TRUE(engine().pending().empty());
  EXPECT_FALSE(*w.open_store().has_intent(hash)) << "the INTENT is aborted";
  EXPECT_TRUE(unreconciled().empty());

  w.exchange.clear_faults();
  auto again = cycle();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(outcome_code(again), "executed");
  EXPECT_EQ(w.holding("AAPL"), dec("5"));
}

TEST_F(RunnerTest, ExchangeFailureBeforeAnyOrderLeavesNothingToRecover) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  // Nothing is held yet, so the pre-check reads no book; the first book read is the buy phase's,
  // after the INTENT and before any order.
  w.exchange.fail_path("/api/v5/market/books", Fault::respond(500, "down"));
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "broker_unavailable");
  EXPECT_EQ(map_run_outcome(r->outcome).detail, "브로커 HTTP 오류 500: down");
  EXPECT_TRUE(engine().pending().empty());
  EXPECT_TRUE(unreconciled().empty());
  EXPECT_EQ(w.order_posts(), 0u);
  w.exchange.clear_faults();

  auto next = cycle();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(outcome_code(next), "executed");
  EXPECT_EQ(map_run_outcome(next->outcome).artifact_hash, hash);
}

TEST_F(RunnerTest, LostOrderReplyIsNeverTakenForARejection) {
  // One order whose reply is lost after the exchange filled it.
  const std::string hash = w.publish(EngineWorld::artifact_spec({{"AAPL", "1"}}));
  w.exchange.fail_request("POST", kOrderPath, Fault::drop(), 1);
  auto r = cycle();
  const std::string code = outcome_code(r);
  EXPECT_NE(code, "orders_not_submitted");
  EXPECT_TRUE(*w.open_store().has_intent(hash)) << "the INTENT must not be aborted";
  if (code != "executed") {
    EXPECT_EQ(engine().pending(), std::vector<std::string>{hash});
    auto blocked = cycle();
    if (!blocked || outcome_code(blocked) != "already_executed") {
      EXPECT_EQ(outcome_code(blocked), "recovery_required");
      ASSERT_TRUE(engine().reset_unconfirmed_runs(test_now()));
      auto rerun = cycle();
      ASSERT_TRUE(rerun) << rerun.error().text();
    }
  }
  // The filled order is not bought a second time.
  EXPECT_EQ(w.holding("AAPL"), dec("10"));
}

// A failure after the INTENT row but before any order request was sent: nothing can be on the
// exchange, so the intent is aborted with the error's text and the cycle is "broker_unavailable";
// the next cycle runs the artifact. Once an order was sent the run stays open as before.
TEST(RunnerNothingSentTest, AFailureBeforeAnyOrderRequestAbortsTheIntent) {
  // The requests of a whole run, in order ("GET /api/v5/account/balance", ...).
  std::vector<std::string> reference;
  {
    EngineWorld x;
    stock(x);
    x.publish(EngineWorld::artifact_spec(kHalfHalf));
    ASSERT_EQ(outcome_code(x.must_engine().run_cycle(test_now())), "executed");
    for (const auto& r : x.exchange.requests()) reference.push_back(r.method + " " + r.path);
  }
  // The number of the k-th request of that kind (from 1, as the hook counts).
  auto nth = [&](const std::string& what, int k) -> uint64_t {
    for (size_t i = 0; i < reference.size(); ++i)
      if (reference[i] == what && --k == 0) return i + 1;
    ADD_FAILURE() << what;
    return 0;
  };
  const std::string balance = "GET /api/v5/account/balance";
  ASSERT_LT(nth(balance, 4), nth("POST " + std::string(kOrderPath), 1));
  ASSERT_GT(nth(balance, 5), nth("POST " + std::string(kOrderPath), 1));

  const std::string body = R"({"code":"50001","msg":"Service temporarily unavailable"})";
  const std::string shown_body = "Service temporarily unavailable (code=50001)";
  const Fault server_error = Fault::respond(500, body);
  const Fault unreadable_usdt =
      Fault::respond(200, R"({"code":"0","data":[{"details":[{"ccy":"USDT","availEq":1010}]}]})");
  struct Case {
    const char* name;
    uint64_t request;
    Fault fault;
    std::string detail;  // of broker_unavailable, or its beginning when it ends in ": "; "" when
                         // the run stays open
  } cases[] = {
      {"500 on the execution's first balance read", nth(balance, 2), server_error,
       "브로커 HTTP 오류 500: " + shown_body},
      {"an unreadable amount in that read", nth(balance, 2), unreadable_usdt,
       "브로커 응답 형식 오류: USDT availEq 파싱 불가"},
      {"500 on the balance read before the buys", nth(balance, 3), server_error,
       "브로커 HTTP 오류 500: " + shown_body},
      {"a dropped connection on a book read", nth("GET /api/v5/market/books", 1), Fault::drop(),
       "브로커 전송 오류: "},
      {"500 on the balance read before the first buy", nth(balance, 4), server_error,
       "브로커 HTTP 오류 500: " + shown_body},
      {"500 on the balance read after the first order", nth(balance, 5), server_error, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld x;
    stock(x);
    const std::string hash = x.publish(EngineWorld::artifact_spec(kHalfHalf));
    HookedTransport* hook = nullptr;
    RebalanceRunner e = x.must_engine(&hook);
    hook->before = [&](uint64_t n) {
      if (n == c.request) x.exchange.fail_next(c.fault);
    };
    auto r = e.run_cycle(test_now());
    hook->before = nullptr;
    EXPECT_EQ(e.phase(), RunPhase::Idle);
    auto s = x.open_store();
    if (c.detail.empty()) {
      EXPECT_EQ(outcome_code(r), "error");
      EXPECT_EQ(e.pending(), std::vector<std::string>{hash});
      EXPECT_EQ(*s.unreconciled_hashes(), std::vector<std::string>{hash});
      EXPECT_EQ(x.order_posts(), 1u);
      continue;
    }
    ASSERT_EQ(outcome_code(r), "broker_unavailable");
    const std::string detail = map_run_outcome(r->outcome).detail.value_or("");
    if (c.detail.ends_with(": "))
      EXPECT_TRUE(detail.starts_with(c.detail)) << detail;
    else
      EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(x.order_posts(), 0u);
    EXPECT_TRUE(e.pending().empty());
    EXPECT_TRUE(s.unreconciled_hashes()->empty());
    EXPECT_FALSE(*s.has_intent(hash)) << "the INTENT was written, then aborted";
    EXPECT_EQ(s.read_intent_log()->size(), 1u);
    EXPECT_EQ(store::test::RawDb(store::account_db_path(x.db_path(), x.account))
                  .scalar("SELECT reason FROM intent_abort WHERE artifact_hash = '" + hash + "'"),
              detail);
    // Nothing to recover: the next cycle executes the artifact.
    auto again = e.run_cycle(test_now());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(outcome_code(again), "executed");
    EXPECT_EQ(x.holding("AAPL"), dec("5"));
  }
}

// The exchange answers one request of the run with a server error, for every request in turn:
// each cycle ends in its code with its detail, at Idle, with the store and the pending list in
// agreement, and the user's reset (when a run is open) lets the next cycle reach the targets.
TEST(RunnerFaultTest, ExchangeFailingAtAnyStepEndsCleanly) {
  uint64_t total = 0;
  {
    EngineWorld x;
    stock(x);
    x.publish(EngineWorld::artifact_spec(kHalfHalf));
    HookedTransport* hook = nullptr;
    RebalanceRunner e = x.must_engine(&hook);
    ASSERT_EQ(outcome_code(e.run_cycle(test_now())), "executed");
    total = hook->count();
  }
  const std::string body = R"({"code":"50001","msg":"Service temporarily unavailable"})";
  const std::string shown_body = "Service temporarily unavailable (code=50001)";
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("exchange fails request " + std::to_string(k));
    EngineWorld x;
    stock(x);
    const std::string hash = x.publish(EngineWorld::artifact_spec(kHalfHalf));
    HookedTransport* hook = nullptr;
    RebalanceRunner e = x.must_engine(&hook);
    hook->before = [&](uint64_t n) {
      if (n == k) x.exchange.fail_next(Fault::respond(500, body));
    };
    auto r = e.run_cycle(test_now());
    hook->before = nullptr;
    EXPECT_EQ(e.phase(), RunPhase::Idle);
    const std::string code = outcome_code(r);
    auto s = x.open_store();
    EXPECT_EQ(e.pending(), *s.unreconciled_hashes());
    if (code == "broker_unavailable") {
      // Refused by the pre-check before any intent, or failed after it but before any order:
      // then the intent is aborted, so nothing waits for recovery.
      EXPECT_EQ(map_run_outcome(r->outcome).detail, "브로커 HTTP 오류 500: " + shown_body);
      EXPECT_EQ(x.order_posts(), 0u);
      EXPECT_TRUE(e.pending().empty());
      EXPECT_FALSE(*s.has_intent(hash));
    } else if (code == "error") {
      EXPECT_EQ(r.error().text(), "브로커: 브로커 HTTP 오류 500: " + shown_body);
      EXPECT_EQ(e.pending(), std::vector<std::string>{hash});
    } else if (code == "verify_mismatch" || code == "recovery_required") {
      EXPECT_EQ(e.pending(), std::vector<std::string>{hash});
    } else {
      EXPECT_TRUE(code == "executed" || code == "orders_not_submitted") << code;
    }
    if (!e.pending().empty()) {
      ASSERT_TRUE(e.reset_unconfirmed_runs(test_now()));
    }
    if (code != "executed") {
      auto again = e.run_cycle(test_now());
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(outcome_code(again), "executed");
    }
    EXPECT_EQ(x.holding("AAPL"), dec("5"));
    EXPECT_EQ(x.holding("MSFT"), dec("10"));
  }
}

}  // namespace
}  // namespace morvik::core::test
