// The run engine with an order that the exchange took and has not finished yet: a sale still open
// when the buys are sized, a reset or retry beside an order that may still fill (with the
// adapter's memory of it and after a restart), a retry of the same artifact within the same
// second, and the answers about open orders that nobody can trust.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"
#include "brokers/okx/budget_cap.h"
#include "brokers/okx/orders.h"
#include "brokers/okx/testing/scripted_transport.h"

namespace morvik::core::test {
namespace {

using morvik::test::FillScript;

const std::string kXAAPL = okx::stock_token_inst_id("AAPL");
const std::string kXNVDA = okx::stock_token_inst_id("NVDA");
constexpr const char* kPendingPath = "/api/v5/trade/orders-pending";

std::vector<std::string> taken(const EngineWorld& w) {
  std::vector<std::string> out;
  for (const auto& o : w.exchange.taken_orders())
    out.push_back(o.side + " " + o.inst_id + " " + decimal_text(o.base_sz));
  return out;
}

// The exchange ends the (only) order of the instrument from now on: at its next state query, or,
// for `filled == false`, canceled at once as the user would cancel it on the exchange, the held
// amounts given back.
void finish_order(EngineWorld& w, const std::string& inst_id, bool filled) {
  w.exchange.with_account([&](FakeAccount& a) {
    for (auto& [id, order] : a.taken) {
      if (order.inst_id != inst_id) continue;
      if (filled) {
        order.script = FillScript::after_polls(0);
      } else {
        a.orders[id]["state"] = "canceled";
      }
    }
  });
}

size_t requests_to(const EngineWorld& w, const std::string& path) {
  size_t n = 0;
  for (const auto& r : w.exchange.requests())
    if (r.path == path) ++n;
  return n;
}

// 10 AAPL and the cash given; the artifact AAPL 0.5 / NVDA 0.5 (AAPL at 100, NVDA at 20).
struct SaleWorld {
  explicit SaleWorld(const char* usdt) {
    stock(w);
    w.set_usdt(usdt);
    w.hold("AAPL", "10", "1000");
    hash = w.publish(EngineWorld::artifact_spec({{"AAPL", "0.5"}, {"NVDA", "0.5"}}));
  }
  EngineWorld w;
  std::string hash;
};

// A sale that the exchange keeps live through the six fill polls and fills after them ends exactly
// as the same sale filled at once: the buys are sized on its proceeds, once, and the run is not
// reported short of cash that the sale was about to bring in.
TEST(RunnerOpenOrdersTest, ASaleLiveThroughThePollsPaysForTheBuysAsOneFilledAtOnce) {
  const struct {
    const char* usdt;
    const char* code;  // of both runs
    std::vector<std::string> orders;
  } cases[] = {
      // The sale rounds down to 4 AAPL: 410 USDT buy 20 NVDA, truly 5 lots short of 25.
      {"10", "executed_short", {"sell XAAPL-USDT 4", "buy XNVDA-USDT 20"}},
      // 5 AAPL sold: 500 USDT buy 24 NVDA, within the cash factor of 25.
      {"0", "executed", {"sell XAAPL-USDT 5", "buy XNVDA-USDT 24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usdt);
    SaleWorld at_once(c.usdt);
    auto control = at_once.w.must_engine().run_cycle(test_now());
    ASSERT_TRUE(control) << control.error().text();
    const OutcomeReport expected = map_run_outcome(control->outcome);
    ASSERT_EQ(expected.code, c.code);
    ASSERT_EQ(taken(at_once.w), c.orders);

    SaleWorld slow(c.usdt);
    slow.w.exchange.set_fill_script(kXAAPL, FillScript::after_polls(6));
    RebalanceRunner engine = slow.w.must_engine();
    auto r = engine.run_cycle(test_now());
    ASSERT_TRUE(r) << r.error().text();
    const OutcomeReport report = map_run_outcome(r->outcome);
    EXPECT_EQ(report.code, expected.code);
    EXPECT_EQ(report.detail, expected.detail);
    EXPECT_EQ(taken(slow.w), c.orders);
    EXPECT_EQ(slow.w.holding("NVDA"), at_once.w.holding("NVDA"));
    EXPECT_TRUE(engine.pending().empty());

    // Later cycles of the same artifact place nothing more.
    for (int i = 0; i < 3; ++i) {
      auto again = engine.run_cycle(test_now());
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(map_run_outcome(again->outcome).code, "already_executed");
    }
    EXPECT_EQ(taken(slow.w), c.orders);
  }
}

// The sentence of a run whose NVDA buy waits for its AAPL sale.
constexpr const char* kAwaitingAaplSale =
    "AAPL 매도가 매수 시점까지 체결되지 않아 그 대금으로 살 NVDA 매수를 미뤘습니다 — 매도가 "
    "체결되면 다음 확인 때 그 대금으로 매수합니다.";

// A sale that is still open when the buys are sized (past its polls and the wait before the
// buys): the buy it would have paid for is cut by the cash, but that is no final shortage. The run
// stays open, naming the sale; while the sale is open no pass places anything, and the pass after
// it has filled buys what its proceeds pay for, once.
TEST(RunnerOpenOrdersTest, ASaleStillOpenWhenTheBuysAreSizedLeavesTheRunOpenUntilItsBuysAreMade) {
  SaleWorld s("10");
  EngineWorld& w = s.w;
  w.hold("NVDA", "1", "20");  // held already: the holdings agree with the targets either way
  w.exchange.set_fill_script(kXAAPL, FillScript::stays_live());
  RebalanceRunner engine = w.must_engine();
  auto r = engine.run_cycle(test_now());
  ASSERT_TRUE(r) << r.error().text();
  const OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "verify_mismatch");
  EXPECT_EQ(report.detail, kAwaitingAaplSale);
  EXPECT_EQ(report.notify_kind, std::nullopt);
  EXPECT_EQ(engine.pending_alarm(), std::nullopt);
  EXPECT_EQ(engine.pending(), std::vector<std::string>{s.hash});
  EXPECT_EQ(taken(w), std::vector<std::string>{"sell XAAPL-USDT 4"});
  const okx::AwaitedSales awaiting{{"AAPL"}, {"NVDA"}};
  EXPECT_EQ(engine.awaiting_sales(), awaiting);

  // While the sale is open, the run stays open, waiting, and nothing is placed.
  EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "recovery_required");
  EXPECT_EQ(engine.pending(), std::vector<std::string>{s.hash});
  EXPECT_EQ(engine.awaiting_sales(), awaiting);
  EXPECT_EQ(engine.pending_alarm(), std::nullopt);
  EXPECT_EQ(w.order_posts(), 1u);
  // An engine built afresh on the store (a restart) knows what the run waits for.
  EXPECT_EQ(w.must_engine().awaiting_sales(), awaiting);

  // The sale fills after the run: the next pass buys with its proceeds, without a reset.
  finish_order(w, kXAAPL, true);
  auto next = engine.run_cycle(test_now());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(map_run_outcome(next->outcome).code, "executed_short");
  EXPECT_EQ(taken(w), (std::vector<std::string>{"sell XAAPL-USDT 4", "buy XNVDA-USDT 20"}));
  EXPECT_EQ(w.holding("NVDA"), dec("21"));
  EXPECT_TRUE(engine.pending().empty());
  EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "already_executed");
  EXPECT_EQ(w.order_posts(), 2u);
}

// The same run, its AAPL sale still filling, with the engine built again in between (a restart)
// or not: the wait goes on. Both engines name the sale and the buys it pays for; the reset is
// refused while the run's own sale is open, in one sentence that names the order and what to
// wait for; no pass places anything; and the pass after the sale has filled buys with its
// proceeds, once, without a reset.
TEST(RunnerOpenOrdersTest, ASaleStillFillingStaysAWaitAcrossARestartAndItsBuysFollow) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "the same engine");
    SaleWorld s("10");
    EngineWorld& w = s.w;
    w.hold("NVDA", "1", "20");
    w.exchange.set_fill_script(kXAAPL, FillScript::stays_live());
    std::optional<RebalanceRunner> engine = w.must_engine();
    EXPECT_EQ(outcome_code(engine->run_cycle(test_now())), "verify_mismatch");
    if (restart) {
      engine.reset();
      engine.emplace(w.must_engine());
    }
    const okx::AwaitedSales awaiting{{"AAPL"}, {"NVDA"}};
    EXPECT_EQ(engine->awaiting_sales(), awaiting);

    auto reset = engine->reset_unconfirmed_runs(test_now());
    ASSERT_FALSE(reset);
    ASSERT_TRUE(reset.error().is<CoreError::ResetRefused>()) << reset.error().text();
    EXPECT_EQ(reset.error().text(),
              "거래소에 아직 끝나지 않은 주문이 있어 미확인 실행을 초기화하지 않음(AAPL) — 주문이 "
              "체결될 때까지 기다리거나 OKX에서 그 주문을 취소한 뒤 다시 시도하세요");
    EXPECT_EQ(engine->pending(), std::vector<std::string>{s.hash});
    EXPECT_EQ(engine->awaiting_sales(), awaiting) << "still waiting after the refusal";

    EXPECT_EQ(outcome_code(engine->run_cycle(test_now())), "recovery_required");
    EXPECT_EQ(engine->awaiting_sales(), awaiting);
    EXPECT_EQ(w.order_posts(), 1u);

    finish_order(w, kXAAPL, true);
    auto next = engine->run_cycle(test_now());
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(map_run_outcome(next->outcome).code, "executed_short")
        << map_run_outcome(next->outcome).detail.value_or("");
    EXPECT_EQ(taken(w), (std::vector<std::string>{"sell XAAPL-USDT 4", "buy XNVDA-USDT 20"}));
    EXPECT_EQ(w.holding("NVDA"), dec("21"));
    EXPECT_TRUE(engine->pending().empty());
    EXPECT_EQ(engine->awaiting_sales(), std::nullopt);
    EXPECT_EQ(outcome_code(engine->run_cycle(test_now())), "already_executed");
    EXPECT_EQ(w.order_posts(), 2u);
  }
}

// 10 AAPL and 10 USDT, the artifact AAPL 0.5 / NVDA 0.5: the AAPL sale is live through its own
// polls and the wait before the buys, and fills when the read-back asks. The run names the sale
// that kept the cash away (not NVDA, which got no order); the next pass buys with its proceeds,
// once, and ends as the same sale filled at once would have; no later pass, restart included,
// buys again.
TEST(RunnerOpenOrdersTest, ASaleSlowerThanTheWaitPaysForItsBuysInTheNextPass) {
  SaleWorld at_once("10");
  auto control = at_once.w.must_engine().run_cycle(test_now());
  ASSERT_TRUE(control) << control.error().text();
  const OutcomeReport expected = map_run_outcome(control->outcome);
  ASSERT_EQ(expected.code, "executed_short");

  SaleWorld s("10");
  EngineWorld& w = s.w;
  w.exchange.set_fill_script(kXAAPL, FillScript::after_polls(12));
  std::optional<RebalanceRunner> engine = w.must_engine();
  auto r = engine->run_cycle(test_now());
  ASSERT_TRUE(r) << r.error().text();
  const OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "verify_mismatch");
  EXPECT_EQ(report.detail, kAwaitingAaplSale);
  // A slow fill is no failure: no alarm and nothing to notify.
  EXPECT_EQ(engine->pending_alarm(), std::nullopt);
  EXPECT_EQ(report.notify_kind, std::nullopt);
  EXPECT_EQ(taken(w), std::vector<std::string>{"sell XAAPL-USDT 4"});
  EXPECT_EQ(w.exchange.available("USDT"), dec("410"));

  auto next = engine->run_cycle(test_now());
  ASSERT_TRUE(next) << next.error().text();
  const OutcomeReport bought = map_run_outcome(next->outcome);
  EXPECT_EQ(bought.code, expected.code);
  EXPECT_EQ(bought.detail, expected.detail);
  EXPECT_EQ(bought.artifact_hash, s.hash);
  EXPECT_EQ(taken(w), taken(at_once.w));
  EXPECT_EQ(w.holding("NVDA"), at_once.w.holding("NVDA"));
  EXPECT_TRUE(engine->pending().empty());
  EXPECT_TRUE(w.open_store().unreconciled_hashes()->empty());

  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      engine.reset();
      engine.emplace(w.must_engine());
    }
    EXPECT_EQ(outcome_code(engine->run_cycle(test_now())), "already_executed");
  }
  EXPECT_EQ(taken(w), taken(at_once.w));
}

// The sale the buys wait for is cancelled on the exchange: nothing will pay for them, so the run
// no longer waits. It stays open for the user, and the reset goes through (no order of it is
// left), after which the retry buys with the cash there is.
TEST(RunnerOpenOrdersTest, ASaleCancelledWhileItsBuysWaitLeavesTheRunToTheUser) {
  SaleWorld s("10");
  EngineWorld& w = s.w;
  w.exchange.set_fill_script(kXAAPL, FillScript::stays_live());
  RebalanceRunner engine = w.must_engine();
  EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "verify_mismatch");
  ASSERT_TRUE(engine.awaiting_sales());

  finish_order(w, kXAAPL, false);
  EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "recovery_required");
  EXPECT_EQ(engine.awaiting_sales(), std::nullopt);
  EXPECT_EQ(engine.pending(), std::vector<std::string>{s.hash});
  EXPECT_EQ(w.order_posts(), 1u);
  auto reset = engine.reset_unconfirmed_runs(test_now());
  ASSERT_TRUE(reset) << reset.error().text();
  EXPECT_EQ(*reset, 1u);
  EXPECT_EQ(engine.awaiting_sales(), std::nullopt);
}

// Cap 1,000 on 2,000 USDT, the artifact NVDA 1: the buy of 50 is taken and stays live. No reset
// aborts the run while that order may fill, whether the engine remembers it or was rebuilt; once
// the order is over, the retry spends within the cap.
TEST(RunnerOpenOrdersTest, NoResetOrRetryPlacesAnOrderBesideALiveOneOfTheRun) {
  EngineWorld w;
  stock(w);
  w.set_usdt("2000");
  const std::string hash = w.publish(EngineWorld::artifact_spec({{"NVDA", "1"}}));
  w.exchange.set_fill_script(kXNVDA, FillScript::stays_live());
  const auto cap = *okx::BudgetCap::of(dec("1000"));
  std::optional<RebalanceRunner> engine = w.must_engine();
  engine->set_budget_cap(cap);
  EXPECT_EQ(outcome_code(engine->run_cycle(test_now())), "verify_mismatch");
  EXPECT_EQ(outcome_code(engine->run_cycle(test_now())), "recovery_required");
  ASSERT_EQ(taken(w), std::vector<std::string>{"buy XNVDA-USDT 50"});

  auto expect_refused = [&](RebalanceRunner& e, const char* when) {
    SCOPED_TRACE(when);
    auto reset = e.reset_unconfirmed_runs(test_now());
    ASSERT_FALSE(reset) << "aborted " << *reset;
    EXPECT_EQ(reset.error().text(),
              "거래소에 아직 끝나지 않은 주문이 있어 미확인 실행을 초기화하지 않음(NVDA) — 주문이 "
              "체결될 때까지 기다리거나 OKX에서 그 주문을 취소한 뒤 다시 시도하세요");
    EXPECT_EQ(e.pending(), std::vector<std::string>{hash});
    EXPECT_EQ(w.open_store().unreconciled_hashes().value(), std::vector<std::string>{hash});
    // The command runs no cycle after a failed reset; a cycle on its own places nothing either.
    EXPECT_EQ(outcome_code(e.run_cycle(test_now())), "recovery_required");
    EXPECT_EQ(w.order_posts(), 1u);
  };
  expect_refused(*engine, "the engine that placed the order");
  EXPECT_EQ(requests_to(w, kPendingPath), 0u) << "its own orders are asked about by id";

  engine.reset();  // a restart: nothing is known of the run's orders but its symbols
  engine.emplace(w.must_engine());
  engine->set_budget_cap(cap);
  expect_refused(*engine, "after a restart");
  EXPECT_EQ(requests_to(w, kPendingPath), 1u);

  // The user cancels the order on the exchange: the reset goes through, and the retry buys 50
  // with the cash given back, within the cap.
  finish_order(w, kXNVDA, false);
  w.set_usdt("2000");
  w.exchange.set_fill_script(kXNVDA, FillScript::at_once());
  auto reset = engine->reset_unconfirmed_runs(test_now());
  ASSERT_TRUE(reset) << reset.error().text();
  EXPECT_EQ(*reset, 1u);
  auto retry = engine->run_cycle(test_now());
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_EQ(map_run_outcome(retry->outcome).code, "executed");
  EXPECT_EQ(taken(w), (std::vector<std::string>{"buy XNVDA-USDT 50", "buy XNVDA-USDT 50"}));
  EXPECT_EQ(w.exchange.available("USDT"), dec("1000"));
}

// Answers about open orders that cannot be taken at their word refuse the reset: nothing is
// aborted and no order placed, never a retry that may buy twice.
TEST(RunnerOpenOrdersTest, AnAnswerAboutOpenOrdersThatCannotBeTrustedRefusesTheReset) {
  const struct {
    const char* name;
    Fault fault;
    const char* cause;  // in the refusal
  } cases[] = {
      {"not JSON", Fault::non_json(), "JSON 파싱"},
      {"an entry without an order id",
       Fault::respond(
           200, R"({"code":"0","msg":"","data":[{"instType":"SPOT","instId":"XNVDA-USDT"}]})"),
       "ordId 필드 없음"},
      {"an entry that is no object", Fault::respond(200, R"({"code":"0","msg":"","data":["x"]})"),
       "미체결 주문 항목 형식 오류"},
      {"another instrument type",
       Fault::respond(
           200,
           R"({"code":"0","msg":"","data":[{"instType":"SWAP","instId":"XNVDA-USDT-SWAP","ordId":"9"}]})"),
       "미체결 주문 목록에 현물 외 상품: SWAP"},
      {"an order of another instrument than asked",
       Fault::respond(
           200,
           R"({"code":"0","msg":"","data":[{"instType":"SPOT","instId":"BTC-USDT","ordId":"9"}]})"),
       "미체결 주문 목록에 요청하지 않은 상품: BTC-USDT (요청 XNVDA-USDT)"},
      {"oversized", Fault::respond(200, std::string(5 * 1024 * 1024, ' ')), "브로커 전송 오류"},
      {"refused",
       Fault::respond(200, R"({"code":"50001","msg":"Service temporarily unavailable","data":[]})"),
       "code=50001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w;
    stock(w);
    const std::string hash = w.publish(EngineWorld::artifact_spec({{"NVDA", "1"}}));
    w.exchange.set_fill_script(kXNVDA, FillScript::stays_live());
    {
      RebalanceRunner first = w.must_engine();
      EXPECT_EQ(outcome_code(first.run_cycle(test_now())), "verify_mismatch");
    }
    finish_order(w, kXNVDA, false);  // nothing is open any more, but the answer cannot tell
    RebalanceRunner engine = w.must_engine();
    w.exchange.fail_path(kPendingPath, c.fault, 1);
    auto reset = engine.reset_unconfirmed_runs(test_now());
    ASSERT_FALSE(reset) << "aborted " << *reset;
    const std::string text = reset.error().text();
    EXPECT_TRUE(
        text.starts_with("거래소에서 주문 상태를 확인하지 못해 미확인 실행을 초기화하지 "
                         "않음 — 잠시 뒤 다시 시도하세요: "))
        << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_EQ(engine.pending(), std::vector<std::string>{hash});
    EXPECT_EQ(w.order_posts(), 1u);
    // Open orders of instruments outside the run do not stand in its way.
    w.exchange.set_order("8", "BTC-USDT", "live");
    auto later = engine.reset_unconfirmed_runs(test_now());
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(*later, 1u);
  }
}

// An order the exchange reports in a state the adapter does not know is no fill and no end: the
// run stays open, with the state named, and the reset refuses while it cannot tell.
TEST(RunnerOpenOrdersTest, AnOrderInAnUnknownStateKeepsTheRunOpenAndRefusesTheReset) {
  EngineWorld w;
  stock(w);
  const std::string hash = w.publish(EngineWorld::artifact_spec({{"NVDA", "1"}}));
  w.exchange.set_fill_script(kXNVDA, FillScript::stays_live());
  w.exchange.add_route("GET", kOrderPath, true, [](const RecordedRequest& r, FakeAccount& a) {
    Json view = a.orders[a.taken_order.front()];
    view["state"] = "mystery";
    (void)r;
    return morvik::test::okx_data(Json::array({view}));
  });
  RebalanceRunner engine = w.must_engine();
  auto r = engine.run_cycle(test_now());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(map_run_outcome(r->outcome).detail,
            "체결 대조 불일치(재시도 1회 종료): 브로커 체결 되읽기 실패: 알 수 없는 주문 상태: "
            "mystery");
  auto reset = engine.reset_unconfirmed_runs(test_now());
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().text(),
            "거래소에서 주문 상태를 확인하지 못해 미확인 실행을 초기화하지 않음 — 잠시 뒤 다시 "
            "시도하세요: 브로커 체결 되읽기 실패: 알 수 없는 주문 상태: mystery");
  EXPECT_EQ(engine.pending(), std::vector<std::string>{hash});
  EXPECT_EQ(w.order_posts(), 1u);
}

// The refusal of a reset beside a live order of the run on `symbols`.
std::string open_order_refusal(const std::string& symbols) {
  return "거래소에 아직 끝나지 않은 주문이 있어 미확인 실행을 초기화하지 않음(" + symbols +
         ") — 주문이 체결될 때까지 기다리거나 OKX에서 그 주문을 취소한 뒤 다시 시도하세요";
}

std::vector<std::string> pending_reads(const EngineWorld& w) {
  std::vector<std::string> out;
  for (const auto& r : w.exchange.requests())
    if (r.path == kPendingPath) out.push_back(r.target);
  return out;
}

// The artifact NVDA 1 on 1,010 USDT: the buy of 50 is taken and stays live, the run ends open.
struct OpenBuyWorld {
  OpenBuyWorld() {
    stock(w);
    hash = w.publish(EngineWorld::artifact_spec({{"NVDA", "1"}}));
    w.exchange.set_fill_script(kXNVDA, FillScript::stays_live());
  }
  // The run, by an engine that is gone afterwards (a restart follows).
  void run_and_restart() {
    RebalanceRunner first = w.must_engine();
    EXPECT_EQ(outcome_code(first.run_cycle(test_now())), "verify_mismatch");
  }
  // The user cancels the buy on the exchange; the cash is free again and later buys fill at once.
  void cancel_the_buy() {
    finish_order(w, kXNVDA, false);
    w.set_usdt("1010");
    w.exchange.set_fill_script(kXNVDA, FillScript::at_once());
  }
  // The reset goes through and the retry buys 50 NVDA once more.
  void expect_reset_and_retry(RebalanceRunner& engine) {
    auto reset = engine.reset_unconfirmed_runs(test_now());
    ASSERT_TRUE(reset) << reset.error().text();
    EXPECT_EQ(*reset, 1u);
    EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "executed");
    EXPECT_EQ(taken(w), (std::vector<std::string>{"buy XNVDA-USDT 50", "buy XNVDA-USDT 50"}));
    EXPECT_EQ(w.holding("NVDA"), dec("50"));
  }
  EngineWorld w;
  std::string hash;
};

// After a restart the reset reads the open orders of the run's own instruments only, page after
// page: a grid of 150 orders on another pair is never read, and the run's buy resting behind 150
// orders of the user's own on its pair is found on the second page. Once it is cancelled, the
// reset goes through.
TEST(RunnerOpenOrdersTest, AfterARestartTheResetPagesThroughTheOpenOrdersOfTheRunsInstruments) {
  OpenBuyWorld s;
  EngineWorld& w = s.w;
  s.run_and_restart();
  w.exchange.add_open_orders("BTC-USDT", 150, "grid");
  const std::vector<std::string> own = w.exchange.add_open_orders(kXNVDA, 150);
  RebalanceRunner engine = w.must_engine();
  w.exchange.clear_requests();
  auto refused = engine.reset_unconfirmed_runs(test_now());
  ASSERT_FALSE(refused) << "aborted " << *refused;
  EXPECT_EQ(refused.error().text(), open_order_refusal("NVDA"));
  EXPECT_EQ(engine.pending(), std::vector<std::string>{s.hash});
  const std::string first =
      std::string(kPendingPath) + "?instType=SPOT&instId=XNVDA-USDT&limit=100";
  // The newest first: the first page ends with the 100th newest of the user's orders.
  EXPECT_EQ(pending_reads(w), (std::vector<std::string>{first, first + "&after=" + own[50]}));

  s.cancel_the_buy();
  s.expect_reset_and_retry(engine);
  EXPECT_EQ(w.exchange.rate_limited_count(), 0u);
}

// Open orders that are not this run's never hold the reset back: the user's own without a client
// order id, another tool's, and one of another run of the program. They are left as they are.
TEST(RunnerOpenOrdersTest, OpenOrdersWithoutTheRunsPrefixDoNotHoldTheResetBack) {
  OpenBuyWorld s;
  EngineWorld& w = s.w;
  s.run_and_restart();
  s.cancel_the_buy();
  w.exchange.add_open_orders(kXNVDA, 2);
  w.exchange.add_open_orders(kXNVDA, 1, "grid");
  w.exchange.add_open_orders(kXNVDA, 1,
                             okx::client_order_id_prefix("sha256:" + std::string(64, 'f')));
  RebalanceRunner engine = w.must_engine();
  s.expect_reset_and_retry(engine);
  EXPECT_EQ(w.exchange.with_account([](FakeAccount& a) {
    size_t live = 0;
    for (const auto& [id, view] : a.orders) live += view.value("state", "") == "live";
    return live;
  }),
            4u)
      << "the orders of others stay";
}

// A buy the user cancelled with nothing filled, which the exchange no longer knows by its order id
// (51603) some time later, has ended: the same engine's reset goes through and the retry buys
// once. A 51603 for an order whose fill was seen has no such meaning: the reset refuses, saying
// so, and nothing is placed.
TEST(RunnerOpenOrdersTest, AnOrderTheExchangeHasForgottenEndedUnfilledUnlessAFillOfItWasSeen) {
  {
    SCOPED_TRACE("nothing filled");
    OpenBuyWorld s;
    EngineWorld& w = s.w;
    RebalanceRunner engine = w.must_engine();
    EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "verify_mismatch");
    auto live = engine.reset_unconfirmed_runs(test_now());
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().text(), open_order_refusal("NVDA"));
    s.cancel_the_buy();
    EXPECT_EQ(w.exchange.forget_cancelled_unfilled_orders(), 1u);
    s.expect_reset_and_retry(engine);
    EXPECT_EQ(requests_to(w, kPendingPath), 0u);
  }
  {
    SCOPED_TRACE("a fill seen");
    OpenBuyWorld s;
    EngineWorld& w = s.w;
    // The polls see 10 of the 50 filled.
    w.exchange.add_route("GET", kOrderPath, true, [](const RecordedRequest& r, FakeAccount& a) {
      auto it = a.orders.find(r.param("ordId"));
      if (it == a.orders.end())
        return morvik::test::okx_reply("51603", "Order does not exist", Json::array());
      Json view = it->second;
      view["state"] = "partially_filled";
      view["accFillSz"] = "10";
      return morvik::test::okx_data(Json::array({view}));
    });
    RebalanceRunner engine = w.must_engine();
    EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "verify_mismatch");
    s.cancel_the_buy();
    EXPECT_EQ(w.exchange.forget_cancelled_unfilled_orders(), 1u);
    auto reset = engine.reset_unconfirmed_runs(test_now());
    ASSERT_FALSE(reset) << "aborted " << *reset;
    EXPECT_EQ(reset.error().text(),
              "거래소에서 주문 상태를 확인하지 못해 미확인 실행을 초기화하지 않음 — 잠시 뒤 다시 "
              "시도하세요: 브로커 체결 되읽기 실패: 체결이 확인된 NVDA 주문을 거래소가 없다고 답함 "
              "(code=51603) — OKX의 주문 내역에서 그 주문을 확인하세요");
    EXPECT_EQ(engine.pending(), std::vector<std::string>{s.hash});
    EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "recovery_required");
    EXPECT_EQ(w.order_posts(), 1u);
  }
}

// Pages of open orders that cannot be taken at their word refuse the reset after a restart, each
// with what would help; nothing is aborted and no order placed: a page whose cursor does not move
// on (the same page again), and pages that never end (a full page behind every full page).
TEST(RunnerOpenOrdersTest, OpenOrderPagesThatDoNotMoveOnOrNeverEndRefuseTheReset) {
  // A full page of the user's own orders on the asked instrument, older than "after".
  auto full_page = [](const RecordedRequest& r, uint64_t newest) {
    Json data = Json::array();
    for (uint64_t i = 0; i < 100; ++i)
      data.push_back(Json{{"instType", "SPOT"},
                          {"instId", r.param("instId")},
                          {"ordId", std::to_string(newest - i)},
                          {"clOrdId", ""},
                          {"state", "live"}});
    return morvik::test::okx_data(data);
  };
  const struct {
    const char* name;
    morvik::test::FakeExchange::Handler pages;
    size_t reads;
    std::string text;
  } cases[] = {
      {"the same page again",
       [&](const RecordedRequest& r, FakeAccount&) { return full_page(r, 900000); }, 2,
       "거래소에서 주문 상태를 확인하지 못해 미확인 실행을 초기화하지 않음 — 잠시 뒤 다시 "
       "시도하세요: 브로커 응답 형식 오류: XNVDA-USDT 미체결 주문 목록의 다음 쪽이 앞으로 가지 "
       "않음 (after=899901)"},
      {"never ending",
       [&](const RecordedRequest& r, FakeAccount&) {
         const std::string after = r.param("after");
         return full_page(r, after.empty() ? 900000 : std::stoull(after) - 1);
       },
       10,  // pages of 100: the most one instrument's read asks for
       "OKX에 NVDA의 미체결 주문이 1000건을 넘어 이 실행의 주문이 남아 있는지 확인하지 못해 "
       "미확인 실행을 초기화하지 않음 — OKX에서 그 종목의 미체결 주문을 1000건 아래로 줄인 뒤 "
       "다시 시도하세요"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenBuyWorld s;
    EngineWorld& w = s.w;
    s.run_and_restart();
    s.cancel_the_buy();
    w.exchange.add_route("GET", kPendingPath, true, c.pages);
    RebalanceRunner engine = w.must_engine();
    auto reset = engine.reset_unconfirmed_runs(test_now());
    ASSERT_FALSE(reset) << "aborted " << *reset;
    EXPECT_EQ(reset.error().text(), c.text);
    EXPECT_EQ(requests_to(w, kPendingPath), c.reads);
    EXPECT_EQ(engine.pending(), std::vector<std::string>{s.hash});
    EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "recovery_required");
    EXPECT_EQ(w.order_posts(), 1u);
  }
}

// A restarted reset of a run of 100 symbols reads the open orders of each instrument once, all
// within the endpoint's request limit.
TEST(RunnerOpenOrdersTest, ARestartedResetOfAHundredSymbolsReadsEachInstrumentWithinTheLimit) {
  EngineWorld w;
  stock(w);
  const std::string hash = "sha256:" + std::string(64, 'c');
  std::vector<OrderIntent> targets;
  for (int i = 0; i < 100; ++i) targets.push_back({fmt::format("S{:03}", i), dec("0.01")});
  ASSERT_TRUE(w.open_store().append_intent(hash, *parse_date("2024-03-01"), targets, test_now()));
  RebalanceRunner engine = w.must_engine();
  auto reset = engine.reset_unconfirmed_runs(test_now());
  ASSERT_TRUE(reset) << reset.error().text();
  EXPECT_EQ(*reset, 1u);
  const std::vector<std::string> reads = pending_reads(w);
  ASSERT_EQ(reads.size(), 100u);
  EXPECT_EQ(reads[99], std::string(kPendingPath) + "?instType=SPOT&instId=XS099-USDT&limit=100");
  EXPECT_EQ(w.exchange.rate_limited_count(), 0u);
}

// A retry of the same artifact within the same second: every attempt's orders carry client order
// ids of their own (letters and digits, at most 32), and the read-back of the retry finds its own
// order by its id when the reply to it was lost.
TEST(RunnerOpenOrdersTest, ARetryWithinTheSameSecondSendsClientOrderIdsOfItsOwn) {
  EngineWorld w;
  stock(w);
  const std::string hash = w.publish(EngineWorld::artifact_spec({{"NVDA", "1"}}));
  okx::test::FixedClock clock(test_now());
  auto http = okx::OkxHttpTransport::create(w.exchange.base_url());
  ASSERT_TRUE(http);
  okx::OkxBroker broker(std::make_unique<okx::OkxHttpTransport>(std::move(*http)),
                        okx::test::fake_exchange_credentials(w.exchange), clock, w.sleeper,
                        w.limits.limiter());
  auto made = RebalanceRunner::create(w.db_path(), std::move(broker), w.signal_client(),
                                      w.signal.signer().public_key(), w.account);
  ASSERT_TRUE(made) << made.error().text();
  RebalanceRunner& engine = *made;

  // The first attempt is refused outright: its INTENT is aborted, and the next cycle tries again.
  w.exchange.fail_request("POST", kOrderPath, order_refusal(), 1);
  EXPECT_EQ(outcome_code(engine.run_cycle(test_now())), "orders_not_submitted");
  // The second is taken, but its reply is lost.
  w.exchange.fail_request("POST", kOrderPath, Fault::drop(), 1);
  auto r = engine.run_cycle(test_now());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(map_run_outcome(r->outcome).code, "executed");

  std::vector<std::string> ids;
  for (const auto& q : w.exchange.requests())
    if (q.method == "POST" && q.path == kOrderPath)
      ids.push_back(morvik::test::body_member(q, "clOrdId"));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  for (const std::string& id : ids) {
    EXPECT_LE(id.size(), 32u) << id;
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(c); })) << id;
    EXPECT_TRUE(id.starts_with(okx::client_order_id_prefix(hash))) << id;
  }
  const auto orders = w.exchange.taken_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].cl_ord_id, ids[1]);
  bool asked_by_id = false;
  for (const auto& q : w.exchange.requests())
    if (q.method == "GET" && q.path == kOrderPath && q.param("clOrdId") == ids[1])
      asked_by_id = true;
  EXPECT_TRUE(asked_by_id) << "the read-back asks for the retry's own order";
  EXPECT_EQ(w.holding("NVDA"), dec("50"));
}

}  // namespace
}  // namespace morvik::core::test
