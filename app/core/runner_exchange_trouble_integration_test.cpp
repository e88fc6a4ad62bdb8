// The run engine when the exchange takes an order and then answers that it is in trouble
// (service unavailable, systems busy, system error): the order may stand, so the run is never
// aborted as refused; the order is looked up by its client order id, the run is confirmed once it
// reads filled, and nothing is ordered twice. A refusal of the order itself still aborts the run
// and the next cycle tries again.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"

namespace morvik::core::test {
namespace {

using morvik::test::FillScript;

// The exchange's reply with its own code and message, and no order data.
std::string trouble(const char* code, const char* msg) {
  return fmt::format(R"({{"code":"{}","msg":"{}","data":[]}})", code, msg);
}
// The same code as the order's own "sCode" under "All operations failed".
std::string trouble_of_order(const char* code, const char* msg) {
  return fmt::format(R"({{"code":"1","msg":"All operations failed","data":[{{"clOrdId":"",)"
                     R"("ordId":"","sCode":"{}","sMsg":"{}"}}]}})",
                     code, msg);
}

TEST(RunnerExchangeTroubleTest, AnOrderTakenDespiteTroubleIsFoundAndNeverPlacedTwice) {
  struct Case {
    const char* name;
    bool refused;  // the run is aborted and the next cycle orders again
    Fault fault;   // on the run's one order request
    std::optional<FillScript> fill = std::nullopt;  // how the order ends (at once when absent)
  };
  const Case cases[] = {
      {"50001", false, Fault::taken_then(200, trouble("50001", "Service temporarily unavailable"))},
      {"50013", false, Fault::taken_then(200, trouble("50013", "Systems are busy"))},
      {"50026", false, Fault::taken_then(200, trouble("50026", "System error"))},
      {"sCode 50001", false,
       Fault::taken_then(200, trouble_of_order("50001", "Service temporarily unavailable"))},
      {"sCode 50013", false, Fault::taken_then(200, trouble_of_order("50013", "Systems are busy"))},
      {"sCode 50026", false, Fault::taken_then(200, trouble_of_order("50026", "System error"))},
      // Still live at both read-backs of the run: found filled by a later settling.
      {"50013, filled later", false, Fault::taken_then(200, trouble("50013", "Systems are busy")),
       FillScript::after_polls(2)},
      {"50005 at 410", false,
       Fault::taken_then(410, trouble("50005", "API is offline or unavailable"))},
      // Refusals of the order itself: nothing was taken.
      {"sCode 51008", true, order_refusal()},
      {"50014 at 400", true,
       Fault::respond(400, trouble("50014", "Parameter sz can not be empty."))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld x;
    stock(x);
    const std::string hash = x.publish(EngineWorld::artifact_spec({{"AAPL", "1"}}));
    if (c.fill) x.exchange.set_fill_script(okx::stock_token_inst_id("AAPL"), *c.fill);
    x.exchange.fail_request("POST", kOrderPath, c.fault, 1);
    RebalanceRunner e = x.must_engine();

    auto first = e.run_cycle(test_now());
    EXPECT_EQ(e.phase(), RunPhase::Idle);
    const std::string first_code = outcome_code(first);
    if (c.refused) {
      EXPECT_EQ(first_code, "orders_not_submitted");
      EXPECT_FALSE(*x.open_store().has_intent(hash)) << "the INTENT is aborted";
      EXPECT_TRUE(x.exchange.taken_orders().empty());
      auto again = e.run_cycle(test_now());
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(outcome_code(again), "executed");
      EXPECT_EQ(x.exchange.taken_orders().size(), 1u);
      EXPECT_EQ(x.holding("AAPL"), dec("10"));
      continue;
    }

    // Found filled by the run's own read-back, or still live then and left to the settling.
    EXPECT_EQ(first_code, c.fill ? "verify_mismatch" : "executed");
    EXPECT_TRUE(*x.open_store().has_intent(hash)) << "the INTENT must not be aborted";
    ASSERT_EQ(x.exchange.taken_orders().size(), 1u);
    const std::string client_id = x.exchange.taken_orders()[0].cl_ord_id;
    ASSERT_FALSE(client_id.empty());

    // Confirmed on this cycle, or by the settling of one of the next.
    for (int k = 0; k < 3 && !x.open_store().unreconciled_hashes()->empty(); ++k) {
      auto settling = e.run_cycle(test_now());
      if (settling && settling->reconciled && !settling->reconciled->reconciled.empty()) {
        EXPECT_EQ(settling->reconciled->reconciled, std::vector<std::string>{hash});
      }
    }
    EXPECT_TRUE(x.open_store().unreconciled_hashes()->empty()) << "the run was never confirmed";
    EXPECT_TRUE(e.pending().empty());

    // The order was asked after by its client order id, the reply having named no order.
    size_t by_client_id = 0;
    for (const auto& r : x.exchange.requests())
      if (r.method == "GET" && r.path == kOrderPath && r.param("clOrdId") == client_id)
        ++by_client_id;
    EXPECT_GE(by_client_id, 1u);

    // The following cycles order nothing: the run is done.
    for (int k = 0; k < 2; ++k) {
      auto later = e.run_cycle(test_now());
      ASSERT_TRUE(later) << later.error().text();
      EXPECT_EQ(outcome_code(later), "already_executed");
    }
    EXPECT_EQ(x.order_posts(), 1u);
    EXPECT_EQ(x.exchange.taken_orders().size(), 1u);
    EXPECT_EQ(x.holding("AAPL"), dec("10"));
  }
}

// A 5xx, or busy, and the order was in fact not taken: the engine cannot tell, so the run stays
// open and orders nothing more until the user resets it; then the artifact is ordered once.
TEST(RunnerExchangeTroubleTest, AnOrderNotTakenAfterTroubleKeepsTheRunOpenUntilReset) {
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"a 5xx", Fault::respond(502, "bad gateway")},
      {"systems busy", Fault::respond(200, trouble("50013", "Systems are busy"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w;
    stock(w);
    RebalanceRunner engine = w.must_engine();
    const std::string hash = w.publish(EngineWorld::artifact_spec({{"AAPL", "1"}}));
    w.exchange.fail_request("POST", kOrderPath, c.fault, 1);
    auto r = engine.run_cycle(test_now());
    EXPECT_NE(outcome_code(r), "orders_not_submitted");
    EXPECT_NE(outcome_code(r), "executed");
    EXPECT_TRUE(*w.open_store().has_intent(hash)) << "the INTENT must not be aborted";
    EXPECT_EQ(engine.pending(), std::vector<std::string>{hash});
    EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "recovery_required");
    EXPECT_EQ(w.order_posts(), 1u);
    EXPECT_TRUE(w.exchange.taken_orders().empty());

    ASSERT_TRUE(engine.reset_unconfirmed_runs(test_now()));
    auto rerun = engine.run_cycle(test_now());
    ASSERT_TRUE(rerun) << rerun.error().text();
    EXPECT_EQ(outcome_code(rerun), "executed");
    EXPECT_EQ(w.exchange.taken_orders().size(), 1u);
    EXPECT_EQ(w.holding("AAPL"), dec("10"));
    EXPECT_EQ(engine.phase(), RunPhase::Idle);
  }
}

// The order-state reads fail with 503 throughout the run, which so ends unconfirmed; one target
// got no order for a reason the run recorded. Once the exchange answers again, the fills read
// back whole and the settling step confirms the run as its own verification would have, naming
// the target it did not order instead of waiting for a holding no order will bring; a buy the
// cash could not pay for is named as the run's own verification names it.
TEST(RunnerExchangeTroubleTest, ARunSettledLaterConfirmsATargetItDidNotOrderAndNamesIt) {
  const struct {
    const char* name;
    void (*market)(EngineWorld&);
    const char* code;
    std::string detail;
  } cases[] = {
      {"below the minimum order size",
       [](EngineWorld& w) { w.list("NVDA", "20", "20", "1", "100"); }, "already_executed",
       "미확인 실행을 체결 확인으로 마쳤습니다. 주문하지 않은 종목: NVDA(최소 주문량 미만)"},
      {"short of cash",
       [](EngineWorld& w) {
         w.list("AAPL", "500", "500");
         w.list("NVDA", "500", "500");
         w.set_usdt("1000");
       },
       "executed_short",
       std::string(kExecutedShortDetail) + "현금 부족으로 NVDA 1로트를 매수하지 못함"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w;
    stock(w);
    c.market(w);
    const std::string hash =
        w.publish(EngineWorld::artifact_spec({{"AAPL", "0.5"}, {"NVDA", "0.5"}}));
    RebalanceRunner engine = w.must_engine();
    w.exchange.fail_request("GET", kOrderPath, Fault::respond(503, "busy"));
    EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "verify_mismatch");
    ASSERT_EQ(engine.pending(), std::vector<std::string>{hash});
    const size_t posts = w.order_posts();

    w.exchange.clear_faults();
    auto r = engine.run_cycle(test_now());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->reconciled);
    EXPECT_EQ(r->reconciled->reconciled, std::vector<std::string>{hash});
    EXPECT_EQ(outcome_code(r), c.code);
    EXPECT_EQ(map_run_outcome(r->outcome).detail, c.detail);
    EXPECT_TRUE(engine.pending().empty());
    EXPECT_TRUE(w.open_store().unreconciled_hashes()->empty());
    EXPECT_EQ(w.order_posts(), posts) << "nothing ordered again";
    EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "already_executed");
  }
}

}  // namespace
}  // namespace morvik::core::test
