// One rebalance against the fake exchange (in-process): valuation, budget cap, sells, buys by
// shortfall with the cash factor, per-symbol outcomes, refusals, lost replies, and the end of a
// run on a malformed reply at any step.

#include "brokers/okx/execution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "brokers/okx/testing/fake_account_fixture.h"

namespace morvik::brokers::okx {
namespace {

using namespace std::chrono_literals;
using morvik::test::body_member;
using morvik::test::Fault;
using morvik::test::FillScript;
using morvik::test::RecordedRequest;
using test::dec;
using test::OkxClientTestPeer;
using test::target;
using testing::ElementsAre;
using testing::HasSubstr;
using Kind = IntentOutcome::Kind;

constexpr const char* kRunId =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kPrefix = "mv0123456789ab";

// The exchange's refusal of one order (status 200, code "1", per-order sCode).
Fault refusal(const char* s_code = "51008",
              const char* s_msg = "Order failed. Insufficient balance") {
  return Fault::respond(200,
                        fmt::format(R"({{"code":"1","msg":"All operations failed","data":)"
                                    R"([{{"clOrdId":"","ordId":"","sCode":"{}","sMsg":"{}"}}]}})",
                                    s_code, s_msg));
}

class ExecutionTest : public test::FakeAccountFixture {
 protected:
  std::expected<uint32_t, BrokerError> run(const std::vector<OrderIntent>& targets) {
    return broker_.execute(kRunId, targets);
  }
  // 400 USDT and 60 AAPL at 10: a total of 1000, so a target of 0.2 sells 40.
  void aapl_above_target() {
    usdt("400");
    list("AAPL", "1", "1", "10", "10");
    hold("AAPL", "60");
  }
  // "side instId sz" of every order sent, in order.
  std::vector<std::string> orders() const {
    std::vector<std::string> out;
    for (const auto& r : orders_sent())
      out.push_back(fmt::format("{} {} {}", body_member(r, "side"), body_member(r, "instId"),
                                body_member(r, "sz")));
    return out;
  }
};

TEST_F(ExecutionTest, AnEmptyListSetsTheRunAndAsksNothing) {
  OkxClientTestPeer::intents(client())["OLD"] =
      IntentRecord{"XOLD-USDT", "1", IntentOutcome::of(Kind::Filled), dec("1"), std::nullopt};
  OkxClientTestPeer::last_run_id(client()) = "sha256:earlier";
  EXPECT_EQ(run({}), 0u);
  EXPECT_TRUE(client().intents().empty());
  EXPECT_EQ(client().last_run_id(), kRunId);
  EXPECT_EQ(fake_.request_count(), 0u);
}

// A holding on target whose amount arrives in a form that cannot be read used to count as 0 and
// was bought again; a negative USDT balance shrank the total and sold half of a position on target.
// Both now end the run before any order.
TEST_F(ExecutionTest, AnUnreadableOrNegativeAmountEndsTheRunBeforeAnyOrder) {
  struct Case {
    const char* ccy;
    morvik::Json entry;
    const char* error;
  } cases[] = {
      {"XAAPL", {{"ccy", "XAAPL"}, {"availEq", 5}, {"availBal", 5}}, "XAAPL availEq 파싱 불가"},
      {"XAAPL",
       {{"ccy", "XAAPL"}, {"availEq", "5.00000000000000000000000000001"}},
       "XAAPL availEq 파싱 불가"},
      {"XAAPL", {{"ccy", "XAAPL"}, {"availEq", "5 AAPL"}}, "XAAPL availEq 파싱 불가"},
      {"USDT", {{"ccy", "USDT"}, {"availEq", "-500"}}, "USDT availEq 음수"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    reset_account();
    usdt("500");
    list("AAPL", "1", "1", "100", "100");
    hold("AAPL", "5");  // 500 of 1000: on target at 0.5
    fake_.set_balance_json(c.ccy, c.entry);
    auto r = run({target("AAPL", "0.5")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BrokerError::format(c.error));
    EXPECT_TRUE(orders().empty());
  }
}

TEST_F(ExecutionTest, APortfolioOnTargetPlacesNothingAndIsNoRefusal) {
  usdt("0");
  list("AAPL", "1", "1", "100", "100");
  hold("AAPL", "5");
  EXPECT_EQ(run({target("AAPL", "1")}), 0u);
  EXPECT_TRUE(orders().empty());
  EXPECT_EQ(outcome("AAPL"), Kind::NoOrder);
}

TEST_F(ExecutionTest, AZeroWeightIsSoldDownToTheLotAndKeepsItsDust) {
  struct Case {
    const char* available;
    const char* frozen;
    const char* sold;  // nullptr: no order
    Kind outcome;
  };
  const Case cases[] = {
      {"10.7", "0", "10", Kind::DustLeft}, {"0.4", "0", nullptr, Kind::DustLeft},
      {"2", "1", "2", Kind::Filled},  // the frozen amount is the user's: left alone
      {"3", "0", "3", Kind::Filled},       {"0", "0", nullptr, Kind::NoOrder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.available << " + " << c.frozen << " frozen");
    reset_account();
    usdt("1");
    list("AAPL", "1", "1", "100", "101");
    hold("AAPL", c.available, c.frozen);
    ASSERT_TRUE(run({target("AAPL", "0")}));
    EXPECT_THAT(orders(), c.sold
                              ? std::vector<std::string>{fmt::format("sell XAAPL-USDT {}", c.sold)}
                              : std::vector<std::string>{});
    EXPECT_EQ(outcome("AAPL"), c.outcome);
    EXPECT_EQ(intent("AAPL").held_in_orders, dec(c.frozen));
    EXPECT_TRUE(requests_to("GET", "/api/v5/account/balance").size() == 2u)
        << "pre-check and valuation only: no buy phase without a positive weight";
  }
}

TEST_F(ExecutionTest, AnExcessIsSoldDownToTheTargetWithinTheAvailableAmount) {
  struct Case {
    const char* usdt;
    const char* available;
    const char* frozen;
    std::vector<std::string> orders;
    Kind msft;
  };
  // AAPL: weight 0.5 of a total of 1000 at an ask of 10, so 50 are kept.
  const Case cases[] = {
      {"400", "60", "0", {"sell XAAPL-USDT 10", "buy XMSFT-USDT 49"}, Kind::Filled},
      // Only 5 can be sold; 450 USDT then buy 44 of the 50 MSFT wanted.
      {"400", "5", "55", {"sell XAAPL-USDT 5", "buy XMSFT-USDT 44"}, Kind::CashLimited},
      {"500", "50", "0", {"buy XMSFT-USDT 49"}, Kind::Filled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    reset_account();
    usdt(c.usdt);
    list("AAPL", "1", "1", "10", "10");
    list("MSFT", "1", "1", "10", "10");
    hold("AAPL", c.available, c.frozen);
    ASSERT_TRUE(run({target("AAPL", "0.5"), target("MSFT", "0.5")}));
    EXPECT_EQ(orders(), c.orders);
    // Sold down to target, it is looked at again by the buys and needs nothing more.
    EXPECT_EQ(outcome("AAPL"), Kind::NoOrder);
    EXPECT_EQ(outcome("MSFT"), c.msft);
  }
}

TEST_F(ExecutionTest, TheBudgetCapIsTheTotalTheTargetsAreComputedOn) {
  usdt("7000");
  list("AAPL", "1", "1", "100", "100");
  hold("AAPL", "30");  // the account is worth 10,000
  client().set_budget_cap(*BudgetCap::of(dec("1000")));
  ASSERT_EQ(run({target("AAPL", "0.5")}), 1u);
  EXPECT_THAT(orders(), ElementsAre("sell XAAPL-USDT 25"));  // down to 500
  EXPECT_EQ(held("AAPL"), dec("5"));
}

TEST_F(ExecutionTest, AZeroWeightNoOrderCanTakeIsNoCashForTheBuys) {
  struct Case {
    const char* held;  // of TSLA, zero weight, at 100
    const char* min;
    const char* cap;  // nullptr: none
    std::vector<std::string> orders;
  };
  // 1000 USDT for AAPL 0.6 and MSFT 0.4 at 10. What TSLA holds below its minimum or below one lot
  // is sold by no run: the goals are 600 and 400, never the first bought above its goal and the
  // last cut. Under a cap that remainder is held, and the room is what the cap leaves over it.
  const Case cases[] = {
      {"4", "5", nullptr, {"buy XAAPL-USDT 60", "buy XMSFT-USDT 39"}},
      {"0.5", "1", nullptr, {"buy XAAPL-USDT 60", "buy XMSFT-USDT 39"}},
      {"4", "5", "1200", {"buy XAAPL-USDT 60", "buy XMSFT-USDT 20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.held << " min " << c.min << " cap " << (c.cap ? c.cap : "-"));
    reset_account();
    usdt("1000");
    list("AAPL", "1", "1", "10", "10");
    list("MSFT", "1", "1", "10", "10");
    list("TSLA", "1", c.min, "100", "100");
    hold("TSLA", c.held);
    if (c.cap) client().set_budget_cap(*BudgetCap::of(dec(c.cap)));
    ASSERT_TRUE(run({target("AAPL", "0.6"), target("MSFT", "0.4"), target("TSLA", "0")}));
    EXPECT_EQ(orders(), c.orders);
    EXPECT_EQ(held("TSLA"), dec(c.held));
  }
}

TEST_F(ExecutionTest, BuysGoLargestShortfallFirstEqualOnesInTargetOrder) {
  usdt("1000");
  list("AAPL", "1", "1", "10", "10");
  list("MSFT", "1", "1", "10", "10");
  list("TSLA", "1", "1", "10", "10");
  list("NVDA", "1", "1", "10", "10");
  hold("NVDA", "5");  // shortfall 200 - 50 = 150
  ASSERT_EQ(run({target("AAPL", "0.2"), target("MSFT", "0.2"), target("TSLA", "0.4"),
                 target("NVDA", "0.2")}),
            4u);
  // Of a total of 1050: TSLA 420, then AAPL and MSFT at 210 each in target order, NVDA 160.
  // The 160 USDT left buy 15 of NVDA's 16 (the cash factor), which is not counted as cut.
  EXPECT_THAT(orders(), ElementsAre("buy XTSLA-USDT 42", "buy XAAPL-USDT 21", "buy XMSFT-USDT 21",
                                    "buy XNVDA-USDT 15"));
  EXPECT_EQ(outcome("NVDA"), Kind::Filled);
}

TEST_F(ExecutionTest, AFreshBalanceIsReadBeforeEveryBuy) {
  usdt("1000");
  list("AAPL", "1", "1", "10", "10");
  list("MSFT", "1", "1", "10", "10");
  ASSERT_EQ(run({target("AAPL", "0.5"), target("MSFT", "0.5")}), 2u);
  std::vector<std::string> sequence;
  for (const auto& r : fake_.requests())
    if (r.path == "/api/v5/account/balance" || r.method == "POST")
      sequence.push_back(r.method == "POST" ? "order" : "balance");
  // Pre-check, valuation, before the buys, then one before each order.
  EXPECT_THAT(sequence,
              ElementsAre("balance", "balance", "balance", "balance", "order", "balance", "order"));
}

TEST_F(ExecutionTest, TheCashFactorCutsABuyAndMarksItCashLimited) {
  struct Case {
    const char* usdt;
    const char* bbb_frozen;  // valued into the total, never sold
    const char* bought;      // nullptr: no order
    Kind outcome;
    Remainder remainder;
    const char* unbought;  // what the cash could not pay for (lots of 1)
  };
  // AAA: weight 0.5, ask 10, lot 1: a desired 10 (total 200) or 5 (total 115).
  const Case cases[] = {
      // 9 + 1 is not below 9.98: the one lot is the order's rounding.
      {"100", "10", "9", Kind::Filled, Remainder::None, "0"},
      // 8 + 1 is below 9.98: limited though filled, and a lot beyond the rounding is not bought.
      {"85", "11.5", "8", Kind::CashLimited, Remainder::CashShort, "2"},
      // Nothing affordable: no order, and the whole desire is short.
      {"0", "11.5", nullptr, Kind::CashLimited, Remainder::CashShort, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usdt);
    reset_account();
    usdt(c.usdt);
    list("AAA", "1", "1", "10", "10");
    list("BBB", "0.1", "0.1", "10", "10");
    hold("BBB", "0", c.bbb_frozen);
    ASSERT_TRUE(run({target("AAA", "0.5"), target("BBB", "0.5")}));
    EXPECT_THAT(orders(), c.bought
                              ? std::vector<std::string>{fmt::format("buy XAAA-USDT {}", c.bought)}
                              : std::vector<std::string>{});
    EXPECT_EQ(outcome("AAA"), c.outcome);
    EXPECT_EQ(outcome("BBB"), Kind::NoOrder);
    EXPECT_EQ(intent("AAA").order_id.has_value(), c.bought != nullptr);
    EXPECT_EQ(intent("AAA").remainder, c.remainder);
    EXPECT_EQ(intent("AAA").unbought, dec(c.unbought));
  }
}

TEST_F(ExecutionTest, HoldingsOutsideTheTargetsAreLeftAlone) {
  usdt("100");
  list("AAPL", "1", "1", "10", "10");
  list("NVDA", "1", "1", "10", "10");
  hold("NVDA", "40");
  ASSERT_EQ(run({target("AAPL", "1")}), 1u);
  EXPECT_THAT(orders(), ElementsAre("buy XAAPL-USDT 9"));  // on 100, not 500
  EXPECT_FALSE(client().intents().contains("NVDA"));
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.target.find("XNVDA"), std::string::npos);
  EXPECT_EQ(held("NVDA"), dec("40"));
}

TEST_F(ExecutionTest, AnUnlistedZeroWeightIsRecordedWithoutAnOrder) {
  usdt("100");
  ASSERT_EQ(run({target("GONE", "0")}), 0u);
  EXPECT_EQ(intent("GONE"),
            (IntentRecord{"XGONE-USDT", std::nullopt, IntentOutcome::of(Kind::NoOrder), dec("0"),
                          std::nullopt}));
  // Held while not listed: still done for this run, but what is held stays to be sold later.
  hold("GONE", "3");
  ASSERT_EQ(run({target("GONE", "0")}), 0u);
  EXPECT_EQ(outcome("GONE"), Kind::NoOrder);
  EXPECT_EQ(intent("GONE").remainder, Remainder::Tradeable);
  EXPECT_THAT(*broker_.read_back_fills(kRunId), ElementsAre(OrderIntent{"GONE", dec("0")}));
  EXPECT_TRUE(orders_sent().empty());
}

TEST_F(ExecutionTest, ClientOrderIdsCountSellsAndBuysTogetherAndEachOrderIsPaused) {
  usdt("100");
  list("AAPL", "1", "1", "10", "10");
  list("MSFT", "1", "1", "10", "10");
  list("TSLA", "1", "1", "10", "10");
  hold("AAPL", "10");
  hold("MSFT", "10");
  ASSERT_EQ(run({target("AAPL", "0"), target("MSFT", "0"), target("TSLA", "1")}), 3u);
  const auto sent = orders_sent();
  ASSERT_EQ(sent.size(), 3u);
  const char* symbols[] = {"AAPL", "MSFT", "TSLA"};
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string id = fmt::format("{}{:02}{}", kPrefix, i + 1, test::kFixtureStamp);
    EXPECT_EQ(body_member(sent[i], "clOrdId"), id);
    EXPECT_EQ(intent(symbols[i]).client_order_id, id);
    EXPECT_EQ(intent(symbols[i]).order_id, fake_.taken_orders().at(i).ord_id);
  }
  // 0.3 s before each order; fills read at the first poll, so no poll pause.
  EXPECT_EQ(sleeper_.total, 900ms);
  EXPECT_EQ(sleeper_.calls, 3u);
}

TEST_F(ExecutionTest, ASymbolWhoseSellFailedIsNotBoughtInTheSameRun) {
  aapl_above_target();
  list("MSFT", "1", "1", "10", "10");
  fake_.fail_request("POST", "/api/v5/trade/order", refusal(), 1);
  // The refused sell leaves AAPL at 60, yet it is not looked at again; MSFT is bought.
  ASSERT_EQ(run({target("AAPL", "0.2"), target("MSFT", "0.2")}), 1u);
  EXPECT_THAT(orders(), ElementsAre("sell XAAPL-USDT 40", "buy XMSFT-USDT 20"));
  EXPECT_EQ(
      intent("AAPL").outcome,
      IntentOutcome::failed("거래소 API 오류 code=51008: Order failed. Insufficient balance"));
  EXPECT_FALSE(intent("AAPL").order_id);
  EXPECT_EQ(intent("AAPL").client_order_id, fmt::format("{}01{}", kPrefix, test::kFixtureStamp));
  EXPECT_FALSE(intent("AAPL").may_have_order()) << "refused: nothing on the exchange";
  EXPECT_EQ(outcome("MSFT"), Kind::Filled);
  EXPECT_TRUE(intent("MSFT").may_have_order());
}

TEST_F(ExecutionTest, ACanceledOrUnsettledSellIsNotBoughtEither) {
  for (auto script : {FillScript::canceled(), FillScript::stays_live()}) {
    reset_account();
    aapl_above_target();
    fake_.set_fill_script("XAAPL-USDT", script);
    ASSERT_EQ(run({target("AAPL", "0.2")}), 1u);
    EXPECT_THAT(orders(), ElementsAre("sell XAAPL-USDT 40"));
    EXPECT_EQ(outcome("AAPL"),
              script.kind == FillScript::Kind::Canceled ? Kind::Failed : Kind::Unconfirmed);
  }
}

TEST_F(ExecutionTest, OneAcceptedOfThreeIsASuccessAllRefusedIsNot) {
  usdt("300");
  list("AAPL", "1", "1", "10", "10");
  list("MSFT", "1", "1", "10", "10");
  list("TSLA", "1", "1", "10", "10");
  const std::vector<OrderIntent> three{target("AAPL", "0.3"), target("MSFT", "0.3"),
                                       target("TSLA", "0.3")};
  fake_.fail_request("POST", "/api/v5/trade/order", refusal(), 2);
  EXPECT_EQ(run(three), 1u);
  EXPECT_EQ(outcome("AAPL"), Kind::Failed);
  EXPECT_EQ(outcome("MSFT"), Kind::Failed);
  EXPECT_EQ(outcome("TSLA"), Kind::Filled);
}

TEST_F(ExecutionTest, EveryOrderRefusedIsAllRejectedWithTheTextsInOrder) {
  usdt("300");
  list("AAPL", "1", "1", "10", "10");
  list("MSFT", "1", "1", "10", "10");
  hold("AAPL", "30");
  // The sell is refused with a 4xx status, the buy with a per-order code.
  fake_.add_route("POST", "/api/v5/trade/order", true, [](const RecordedRequest& req, auto&) {
    if (body_member(req, "side") == "sell")
      return morvik::test::FakeReply{401, R"({"msg":"Invalid Sign","code":"50113"})"};
    return morvik::test::FakeReply{
        200, R"({"code":"1","msg":"","data":[{"sCode":"51008","sMsg":"Insufficient balance"}]})"};
  });
  auto r = run({target("AAPL", "0"), target("MSFT", "1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            BrokerError::all_rejected("AAPL: 거래소 응답 HTTP 401: Invalid Sign (code=50113); "
                                      "MSFT: 거래소 API 오류 code=51008: Insufficient balance"));
  EXPECT_EQ(outcome("AAPL"), Kind::Failed);
  EXPECT_EQ(outcome("MSFT"), Kind::Failed);
}

// A reply that never arrives (or cannot be read) is not a refusal: the exchange may have taken
// the order. It is kept as Unconfirmed with its client order id, never counted toward
// AllRejected, and its symbol is not bought again.
TEST_F(ExecutionTest, ALostOrderReplyIsUnconfirmedNeverRejected) {
  struct Case {
    const char* name;
    Fault fault;
    bool taken;  // whether the exchange took the order before the reply was lost
  };
  const Case cases[] = {
      // Taken, and still live when the buys wait for the sales (one that fills by then is asked
      // for by its client order id: ASaleWhoseReplyWasLostIsFoundByItsClientOrderIdBeforeTheBuys).
      {"dropped connection", Fault::drop(), true},
      {"status 503", Fault::respond(503, "Service Unavailable"), false},
      {"status 500 with exchange code", Fault::respond(500, R"({"code":"50026"})"), false},
      {"unreadable body", Fault::non_json(), false},
      {"accepted without order id", Fault::respond(200, R"({"code":"0","data":[]})"), false},
      {"outcome unknown code", Fault::respond(400, R"({"code":"50004","msg":"timeout"})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_account();
    aapl_above_target();
    fake_.set_fill_script("XAAPL-USDT", c.taken ? FillScript::stays_live() : FillScript::at_once());
    fake_.fail_request("POST", "/api/v5/trade/order", c.fault, 1);
    auto r = run({target("AAPL", "0.2")});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 0u);
    EXPECT_THAT(orders(), ElementsAre("sell XAAPL-USDT 40")) << "not bought, not sent again";
    const IntentRecord& rec = intent("AAPL");
    EXPECT_EQ(rec.outcome.kind, Kind::Unconfirmed);
    EXPECT_FALSE(rec.order_id);
    EXPECT_EQ(rec.client_order_id, fmt::format("{}01{}", kPrefix, test::kFixtureStamp));
    EXPECT_EQ(fake_.taken_orders().size(), c.taken ? 1u : 0u);
    EXPECT_TRUE(rec.may_have_order());
  }
}

// The buys are sized on what the run's own sales bring in: a sale the six polls left open is
// polled once more before the cash is read. One that fills by then is recorded as filled (found by
// its client order id when the reply to it was lost) and pays for the buy; one still open leaves
// the cut buy a real shortfall, never one that no run could buy (CashShort).
TEST_F(ExecutionTest, ASaleWhoseReplyWasLostIsFoundByItsClientOrderIdBeforeTheBuys) {
  struct Case {
    const char* name;
    FillScript script;  // of the AAPL sale
    bool reply_lost;
    Kind sale;  // NoOrder: filled, and then found on target by the buys
    std::vector<std::string> orders;
    Kind buy;
    Remainder buy_remainder;
  };
  // 10 AAPL at 10 and no cash: the half sold (5) buys 4 NVDA at 10 (lot 1).
  const Case cases[] = {
      {"filled after the six polls",
       FillScript::after_polls(6),
       false,
       Kind::NoOrder,
       {"sell XAAPL-USDT 5", "buy XNVDA-USDT 4"},
       Kind::Filled,
       Remainder::None},
      {"reply lost, filled at once",
       FillScript::at_once(),
       true,
       Kind::NoOrder,
       {"sell XAAPL-USDT 5", "buy XNVDA-USDT 4"},
       Kind::Filled,
       Remainder::None},
      {"live past the wait",
       FillScript::stays_live(),
       false,
       Kind::Unconfirmed,
       {"sell XAAPL-USDT 5"},
       Kind::CashLimited,
       Remainder::Tradeable},
      {"reply lost, live past the wait",
       FillScript::stays_live(),
       true,
       Kind::Unconfirmed,
       {"sell XAAPL-USDT 5"},
       Kind::CashLimited,
       Remainder::Tradeable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_account();
    usdt("0");
    list("AAPL", "1", "1", "10", "10");
    list("NVDA", "1", "1", "10", "10");
    hold("AAPL", "10");
    fake_.set_fill_script("XAAPL-USDT", c.script);
    if (c.reply_lost) fake_.fail_request("POST", "/api/v5/trade/order", Fault::drop(), 1);
    ASSERT_TRUE(run({target("AAPL", "0.5"), target("NVDA", "0.5")}));
    EXPECT_EQ(orders(), c.orders);
    EXPECT_EQ(outcome("AAPL"), c.sale);
    EXPECT_EQ(outcome("NVDA"), c.buy);
    EXPECT_EQ(intent("NVDA").remainder, c.buy_remainder);
    EXPECT_EQ(intent("AAPL").may_have_order(), c.sale == Kind::Unconfirmed);
  }
}

TEST_F(ExecutionTest, ALostReplyBesideRefusalsIsNoAllRejected) {
  usdt("300");
  list("AAPL", "1", "1", "10", "10");
  list("MSFT", "1", "1", "10", "10");
  // The first buy is refused, the reply to the second is lost.
  fake_.fail_request("POST", "/api/v5/trade/order", refusal(), 1);
  fake_.fail_path("/api/v5/trade/order", Fault::respond(504, "Gateway Timeout"), 1);
  auto r = run({target("AAPL", "0.5"), target("MSFT", "0.5")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(outcome("AAPL"), Kind::Failed);
  EXPECT_EQ(outcome("MSFT"), Kind::Unconfirmed);
}

TEST_F(ExecutionTest, ALostReplyOfACutBuyStaysCashLimited) {
  usdt("85");
  list("AAA", "1", "1", "10", "10");
  list("BBB", "0.1", "0.1", "10", "10");
  hold("BBB", "0", "11.5");
  fake_.fail_request("POST", "/api/v5/trade/order", Fault::drop(), 1);
  ASSERT_TRUE(run({target("AAA", "0.5"), target("BBB", "0.5")}));
  EXPECT_EQ(outcome("AAA"), Kind::CashLimited);
  EXPECT_TRUE(intent("AAA").client_order_id);
  EXPECT_TRUE(intent("AAA").may_have_order());
}

TEST_F(ExecutionTest, APrecheckRunsWhenATargetHasNoTradingRules) {
  usdt("100");
  list("AAPL", "1", "1", "10", "10");
  ASSERT_TRUE(broker_.precheck({target("AAPL", "1")}));
  fake_.clear_requests();
  ASSERT_TRUE(run({target("AAPL", "1")}));
  EXPECT_EQ(requests_to("GET", "/api/v5/public/instruments").size(), 0u) << "already pre-checked";

  fake_.clear_requests();
  auto r = run({target("AAPL", "0.5"), target("MSFT", "0.5")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            BrokerError::not_submitted(
                "거래할 수 없는 종목이 있어 이번에는 실행하지 않습니다: MSFT (OKX 미상장)"));
  EXPECT_TRUE(orders().empty());
  EXPECT_EQ(client().last_run_id(), kRunId);
}

TEST_F(ExecutionTest, ExchangeFailuresEndTheRunKeepingWhatWasPlaced) {
  usdt("100");
  list("AAPL", "1", "1", "10", "10");
  list("MSFT", "1", "1", "10", "10");
  hold("AAPL", "10");
  // The sell goes through; the balance before the buys fails.
  int balances = 0;
  fake_.add_route("GET", "/api/v5/account/balance", true,
                  [&balances](const RecordedRequest&, auto& a) {
                    if (++balances == 3) return morvik::test::FakeReply{503, "maintenance"};
                    Json account{{"details", Json::array()}};
                    for (const auto& [ccy, entry] : a.balances) account["details"].push_back(entry);
                    return morvik::test::okx_data(Json::array({account}));
                  });
  auto r = run({target("AAPL", "0"), target("MSFT", "1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BrokerError(BrokerError::Http{503, "maintenance"}));
  EXPECT_EQ(outcome("AAPL"), Kind::Filled);
  EXPECT_EQ(intent("AAPL").order_id, fake_.taken_orders().at(0).ord_id);
  EXPECT_FALSE(client().intents().contains("MSFT"));
  EXPECT_EQ(client().last_run_id(), kRunId);
}

TEST_F(ExecutionTest, EmitsTheSixEventsWithTheirFields) {
  std::optional<morvik::test::LogCapture> capture(std::in_place);
  usdt("100");
  list("DUST", "1", "1", "10", "11");
  list("SELLNO", "1", "1", "10", "10");
  list("BUYOK", "1", "1", "10", "10");
  list("BUYNO", "1", "1", "10", "10");
  list("HELD", "1", "1", "10", "10");
  hold("DUST", "2.5");
  hold("SELLNO", "3");
  hold("HELD", "100");
  fake_.add_route("POST", "/api/v5/trade/order", true, [](const RecordedRequest& req, auto& a) {
    const bool refuse =
        req.body.find("SELLNO") != std::string::npos || req.body.find("BUYNO") != std::string::npos;
    if (refuse)
      return morvik::test::FakeReply{200, R"({"code":"1","data":[{"sCode":"51008","sMsg":"no"}]})"};
    a.orders["1"] =
        Json{{"ordId", "1"}, {"state", "filled"}, {"instId", body_member(req, "instId")}};
    return morvik::test::okx_data(Json::array({Json{{"ordId", "1"}, {"sCode", "0"}}}));
  });
  ASSERT_TRUE(run({target("DUST", "0"), target("SELLNO", "0"), target("BUYOK", "0.2"),
                   target("BUYNO", "0.2"), target("HELD", "0.1")}));
  const std::string logged = capture->text();
  capture.reset();
  const std::string text = logged;
  EXPECT_THAT(text, HasSubstr("[info] 매도 후 팔 수 없는 잔여분 발생 — lotSz 미만의 먼지, 다음 "
                              "리밸런싱에서도 팔지 못함 symbol=DUST residue=0.5 residue_value=5"));
  EXPECT_THAT(text, HasSubstr("[info] 매도 주문 접수 symbol=DUST"));
  EXPECT_THAT(
      text,
      HasSubstr("[warning] 매도 주문 거부 symbol=SELLNO error=거래소 API 오류 code=51008: no"));
  EXPECT_THAT(text, HasSubstr("[info] 매수 주문 접수 symbol=BUYOK"));
  EXPECT_THAT(
      text,
      HasSubstr("[warning] 매수 주문 거부 symbol=BUYNO error=거래소 API 오류 code=51008: no"));
  EXPECT_THAT(
      text,
      HasSubstr(
          "[info] 목표 이상 보유이거나 최소 주문량 미만 — 주문 없음 (의도는 기록) symbol=HELD"));
}

}  // namespace
}  // namespace morvik::brokers::okx
