// The run engine beside a limit order the user has put up on the exchange by hand: what that order
// holds frozen is the user's, not the run's to sell, and it neither holds the run back nor pays
// for its buys. A balance that cannot say what is frozen stops the run before any order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"

namespace morvik::core::test {
namespace {

const std::string kXAAPL = okx::stock_token_inst_id("AAPL");

std::vector<std::string> taken(const EngineWorld& w) {
  std::vector<std::string> out;
  for (const auto& o : w.exchange.taken_orders())
    out.push_back(o.side + " " + o.inst_id + " " + decimal_text(o.base_sz));
  return out;
}

// A confirmed run holds AAPL 5 and MSFT 10 (AAPL at 100, MSFT at 50, 10 USDT left); then the user
// puts 3 AAPL up for sale at 150 with a limit order of their own, so 3 are frozen and 2 available.
struct UserOrderWorld {
  UserOrderWorld() {
    stock(w);
    first = w.publish(EngineWorld::artifact_spec(kHalfHalf));
    auto r = engine.run_cycle(test_now());
    EXPECT_EQ(outcome_code(r), "executed");
    EXPECT_EQ(taken(w), (std::vector<std::string>{"buy XAAPL-USDT 5", "buy XMSFT-USDT 10"}));
    user_order = w.exchange.place_user_limit_order(kXAAPL, "sell", "3", "150");
  }
  // The next artifact, a day later, drops AAPL.
  std::string publish_without_aapl() {
    return w.publish(
        EngineWorld::artifact_spec({{"MSFT", "1"}}, first, "2024-03-06", "2024-03-05"));
  }
  static UtcTime next_day() { return at("2024-03-06T10:00:00+00:00"); }

  EngineWorld w;
  RebalanceRunner engine = w.must_engine();
  std::string first;
  std::string user_order;
};

// The run sells the 2 available AAPL and leaves the 3 in the user's order alone, sizes the MSFT
// buy on what it sells (not on the frozen AAPL), confirms, and says once what it left alone. The
// runs after it go on while the user's order rests.
TEST(RunnerUserOrdersTest, AHoldingFrozenInTheUsersOwnOrderIsLeftAloneAndTheRunConfirms) {
  UserOrderWorld x;
  EngineWorld& w = x.w;
  ASSERT_EQ(w.exchange.available("XAAPL"), dec("2"));
  ASSERT_EQ(w.holding("AAPL"), dec("5"));

  const std::string second = x.publish_without_aapl();
  auto r = x.engine.run_cycle(x.next_day());
  ASSERT_TRUE(r) << r.error().text();
  const OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "executed") << report.detail.value_or("");
  EXPECT_EQ(report.detail,
            std::string(kExecutedDetail) +
                " AAPL 3개는 사용자가 직접 낸 미체결 주문에 묶여 있어 팔지 않고 그대로 "
                "두었습니다.");
  EXPECT_EQ(report.artifact_hash, second);
  EXPECT_FALSE(x.engine.pending_alarm());
  // Of a total of 10 + 500 + 2 x 100 = 710, MSFT's 14 are bought with the 210 USDT there are.
  EXPECT_EQ(taken(w), (std::vector<std::string>{"buy XAAPL-USDT 5", "buy XMSFT-USDT 10",
                                                "sell XAAPL-USDT 2", "buy XMSFT-USDT 4"}));
  EXPECT_EQ(w.holding("AAPL"), dec("3"));
  EXPECT_EQ(w.exchange.available("XAAPL"), Decimal());
  EXPECT_EQ(w.holding("MSFT"), dec("14"));
  EXPECT_TRUE(x.engine.pending().empty());
  EXPECT_TRUE(w.open_store().unreconciled_hashes()->empty());

  // The next pass has nothing to recover; a newer artifact a day later runs, without a word of
  // the AAPL it does not hold as a target.
  auto again = x.engine.run_cycle(x.next_day());
  EXPECT_EQ(outcome_code(again), "already_executed");
  w.set_usdt("1000");  // the user pays in
  w.publish(EngineWorld::artifact_spec({{"MSFT", "0.5"}, {"NVDA", "0.5"}}, second, "2024-03-07",
                                       "2024-03-06"));
  auto third = x.engine.run_cycle(at("2024-03-07T10:00:00+00:00"));
  ASSERT_TRUE(third) << third.error().text();
  const OutcomeReport later = map_run_outcome(third->outcome);
  EXPECT_EQ(later.code, "executed") << later.detail.value_or("");
  EXPECT_EQ(later.detail, std::string(kExecutedDetail));
  EXPECT_EQ(taken(w).size(), 6u);
  EXPECT_EQ(w.holding("AAPL"), dec("3")) << "the user's order is the user's";
}

// The dropped AAPL is suspended. With all of it in the user's own orders the run would sell none
// of it, so the suspension does not stand in the way: the run confirms and leaves AAPL alone. With
// 2 of it available, the run would sell them, and it refuses before any order, every pass.
TEST(RunnerUserOrdersTest, ASuspendedDroppedSymbolIsJudgedByWhatTheRunWouldSellOfIt) {
  const struct {
    const char* name;
    const char* more_in_orders;  // AAPL the user puts up beside the 3 already
    const char* code;
    std::string detail;
  } cases[] = {
      {"all of it in the user's orders", "2", "executed",
       std::string(kExecutedDetail) +
           " AAPL 5개는 사용자가 직접 낸 미체결 주문에 묶여 있어 팔지 않고 그대로 두었습니다."},
      {"2 of it available", nullptr, "broker_unavailable",
       "주문 준비 실패(주문 미접수): 거래할 수 없는 종목이 있어 이번에는 실행하지 않습니다: AAPL "
       "(거래 정지 중)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserOrderWorld x;
    EngineWorld& w = x.w;
    if (c.more_in_orders)
      w.exchange.place_user_limit_order(kXAAPL, "sell", c.more_in_orders, "160");
    w.exchange.add_instrument(kXAAPL, "1", "1", "suspend");
    const std::string second = x.publish_without_aapl();
    const size_t posts = w.order_posts();
    for (int pass = 0; pass < 2; ++pass) {
      auto r = x.engine.run_cycle(x.next_day());
      ASSERT_TRUE(r) << r.error().text();
      const OutcomeReport report = map_run_outcome(r->outcome);
      EXPECT_EQ(report.code, pass == 0                           ? c.code
                             : std::string(c.code) == "executed" ? "already_executed"
                                                                 : c.code);
      if (pass == 0) {
        EXPECT_EQ(report.detail, c.detail);
      }
    }
    EXPECT_EQ(w.holding("AAPL"), dec("5"));
    EXPECT_TRUE(x.engine.pending().empty());
    // Of a total of 10 + 500, MSFT's 10 stay: no AAPL is sold, and nothing more is bought.
    EXPECT_EQ(w.order_posts(), posts);
    EXPECT_EQ(*w.open_store().has_intent(second), std::string(c.code) == "executed");
  }
}

// A run whose fills were confirmed only by a later settling step: the frozen AAPL does not stand
// in the way of the holdings check either.
TEST(RunnerUserOrdersTest, TheSettlingStepConfirmsARunBesideTheUsersFrozenHolding) {
  UserOrderWorld x;
  EngineWorld& w = x.w;
  const std::string second = x.publish_without_aapl();
  // The MSFT buy stays live through its polls and the re-check, and fills later.
  w.exchange.set_fill_script(okx::stock_token_inst_id("MSFT"),
                             morvik::test::FillScript::after_polls(8));
  auto r = x.engine.run_cycle(x.next_day());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(map_run_outcome(r->outcome).code, "verify_mismatch");
  ASSERT_EQ(x.engine.pending(), std::vector<std::string>{second});

  auto next = x.engine.run_cycle(x.next_day());
  ASSERT_TRUE(next) << next.error().text();
  ASSERT_TRUE(next->reconciled);
  EXPECT_EQ(next->reconciled->reconciled, std::vector<std::string>{second});
  EXPECT_EQ(map_run_outcome(next->outcome).code, "already_executed");
  EXPECT_TRUE(x.engine.pending().empty());
  EXPECT_EQ(w.holding("AAPL"), dec("3"));
  EXPECT_EQ(w.order_posts(), 4u);
}

// A balance reply that cannot say what is frozen: the run stops before any order, with the
// reason named, and the next pass does not place anything on a guess either.
TEST(RunnerUserOrdersTest, AFrozenAmountThatCannotBeTrustedStopsTheRunBeforeAnyOrder) {
  const struct {
    const char* name;
    Json entry;
    const char* cause;  // in the detail
  } cases[] = {
      {"frozen beyond the balance",
       Json{{"ccy", "XAAPL"}, {"availBal", "2"}, {"frozenBal", "9"}, {"cashBal", "5"}},
       "XAAPL frozenBal 9이(가) 잔고 cashBal 5보다 큼"},
      {"negative", Json{{"ccy", "XAAPL"}, {"availBal", "5"}, {"frozenBal", "-3"}},
       "XAAPL frozenBal 음수"},
      {"unreadable", Json{{"ccy", "XAAPL"}, {"availBal", "5"}, {"frozenBal", "3 AAPL"}},
       "XAAPL frozenBal 파싱 불가"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserOrderWorld x;
    EngineWorld& w = x.w;
    const std::string second = x.publish_without_aapl();
    w.exchange.set_balance_json("XAAPL", c.entry);
    const size_t posts = w.order_posts();
    for (int pass = 0; pass < 2; ++pass) {
      auto r = x.engine.run_cycle(x.next_day());
      ASSERT_TRUE(r) << r.error().text();
      const OutcomeReport report = map_run_outcome(r->outcome);
      EXPECT_EQ(report.code, "broker_unavailable");
      EXPECT_NE(report.detail.value_or("").find(c.cause), std::string::npos)
          << report.detail.value_or("");
      EXPECT_EQ(w.order_posts(), posts);
      EXPECT_FALSE(*w.open_store().has_intent(second));
      EXPECT_TRUE(x.engine.pending().empty());
    }
  }
}

}  // namespace
}  // namespace morvik::core::test
