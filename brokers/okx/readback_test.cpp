// The fill read-back of the last execution, the portfolio rows and the total equity.

#include "brokers/okx/readback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brokers/okx/testing/fake_account_fixture.h"

namespace morvik::brokers::okx {
namespace {

using morvik::test::Fault;
using test::dec;
using test::OkxClientTestPeer;
using testing::ElementsAre;
using testing::IsEmpty;
using Kind = IntentOutcome::Kind;

constexpr const char* kRunId = "sha256:aaaa";

OrderIntent fill(const char* symbol, const char* weight) { return {symbol, dec(weight)}; }

class ReadBackTest : public test::FakeAccountFixture {
 protected:
  void remember(const std::string& symbol, Kind kind, std::optional<std::string> ord_id,
                const char* weight, std::optional<std::string> cl_ord_id = std::nullopt) {
    OkxClientTestPeer::intents(client())[symbol] =
        IntentRecord{stock_token_inst_id(symbol), std::move(ord_id),
                     kind == Kind::Failed ? IntentOutcome::failed("거부") : IntentOutcome::of(kind),
                     dec(weight), std::move(cl_ord_id)};
  }
  void remember_mixed_run() {
    OkxClientTestPeer::last_run_id(client()) = kRunId;
    remember("AAPL", Kind::Filled, "1", "0.3");
    remember("MSFT", Kind::NoOrder, std::nullopt, "0.2");
    remember("TSLA", Kind::DustLeft, "3", "0");
    remember("NVDA", Kind::Unconfirmed, "4", "0.5");
  }
};

TEST_F(ReadBackTest, AnotherRunHasNoFills) {
  remember_mixed_run();
  EXPECT_THAT(*broker_.read_back_fills("sha256:bbbb"), IsEmpty());
  OkxClientTestPeer::last_run_id(client()).reset();
  EXPECT_THAT(*broker_.read_back_fills(kRunId), IsEmpty());
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ReadBackTest, AnUnconfirmedOrderIsAskedAgain) {
  remember_mixed_run();
  fake_.set_order("4", "XNVDA-USDT", "filled");
  EXPECT_THAT(*broker_.read_back_fills(kRunId),
              ElementsAre(fill("AAPL", "0.3"), fill("MSFT", "0.2"), fill("NVDA", "0.5")));
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(fake_.requests()[0].target, "/api/v5/trade/order?instId=XNVDA-USDT&ordId=4");

  for (const char* state : {"live", "partially_filled", "canceled"}) {
    fake_.set_order("4", "XNVDA-USDT", state);
    EXPECT_THAT(*broker_.read_back_fills(kRunId),
                ElementsAre(fill("AAPL", "0.3"), fill("MSFT", "0.2")))
        << state;
  }
  // The records themselves are not changed by asking.
  EXPECT_EQ(outcome("NVDA"), Kind::Unconfirmed);

  fake_.fail_path("/api/v5/trade/order", Fault::respond(500, "down"), 1);
  EXPECT_EQ(broker_.read_back_fills(kRunId).error(), BrokerError(BrokerError::Http{500, "down"}));
  fake_.set_order("4", "XNVDA-USDT", "weird");
  EXPECT_EQ(broker_.read_back_fills(kRunId).error(),
            BrokerError::fill_readback("알 수 없는 주문 상태: weird"));
}

TEST_F(ReadBackTest, CutBuysDustAndFailuresNeverCountAsFilled) {
  OkxClientTestPeer::last_run_id(client()) = kRunId;
  remember("AAPL", Kind::CashLimited, "1", "0.5");
  remember("TSLA", Kind::DustLeft, "2", "0");
  remember("MSFT", Kind::Failed, std::nullopt, "0.5", "mvx01000001");
  remember("NVDA", Kind::Unconfirmed, std::nullopt, "0.1");  // no id at all: nothing to ask
  for (const char* id : {"1", "2"}) fake_.set_order(id, "X-USDT", "filled");
  EXPECT_THAT(*broker_.read_back_fills(kRunId), IsEmpty());
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ReadBackTest, AnOrderWhoseReplyWasLostIsFoundByItsClientOrderId) {
  usdt("1000");
  list("AAPL", "1", "1", "10", "10");
  fake_.fail_request("POST", "/api/v5/trade/order", Fault::drop(), 1);
  ASSERT_EQ(broker_.execute(kRunId, {test::target("AAPL", "1")}), 0u);
  const IntentRecord rec = intent("AAPL");
  ASSERT_EQ(rec.outcome.kind, Kind::Unconfirmed);
  ASSERT_TRUE(rec.client_order_id);

  fake_.clear_requests();
  EXPECT_THAT(*broker_.read_back_fills(kRunId), ElementsAre(fill("AAPL", "1")));
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(fake_.requests()[0].target,
            "/api/v5/trade/order?instId=XAAPL-USDT&clOrdId=" + *rec.client_order_id);

  // An order the exchange never took is not a fill: the read-back cannot tell.
  OkxClientTestPeer::intents(client())["AAPL"].client_order_id = "mvnever01000001";
  auto r = broker_.read_back_fills(kRunId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BrokerError(BrokerError::Api{"51603", "Order does not exist"}));
}

// What an execution leaves off target decides, not its outcome alone: a remainder that no order
// can trade (below one lot or the minimum size) or a buy cut within the cash factor's share counts
// as done, the same whether the fill was seen while polling or only now; a real shortfall or an
// order that never filled does not.
TEST_F(ReadBackTest, ARunCountsAsDoneWhenNothingTradeableRemains) {
  using morvik::test::FillScript;
  const auto late = FillScript::after_polls(static_cast<int>(client().pacing().max_polls));
  auto dropped_after_fee = [this] {
    fake_.set_fee_rate("0.001");  // OKX takes the fee of a buy in the token
    usdt("10");
    list("AAPL", "1", "1", "10", "10");
    hold("AAPL", "98.901");  // what a buy of 99 leaves
  };
  auto weights_above_one = [this] {
    usdt("1000");
    list("AAPL", "0.001", "0.001", "10", "10");
    list("MSFT", "0.001", "0.001", "10", "10");
  };
  const std::vector<OrderIntent> drop = {test::target("AAPL", "0")};
  const std::vector<OrderIntent> sum_1_0001 = {test::target("AAPL", "0.5"),
                                               test::target("MSFT", "0.5001")};
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<OrderIntent> targets;
    std::map<std::string, Kind> outcomes;
    std::vector<std::string> done;
    std::vector<std::string> short_of = {};  // the run's cash shortfalls
  };
  auto real_lack_of_cash = [this] {
    usdt("1");
    list("AAPL", "1", "1", "10", "10");
    list("MSFT", "1", "1", "5", "10");
    hold("MSFT", "100");
  };
  const std::vector<OrderIntent> half_half = {test::target("AAPL", "0.5"),
                                              test::target("MSFT", "0.5")};
  const Case cases[] = {
      {"dust after a drop, filled while polling",
       dropped_after_fee,
       drop,
       {{"AAPL", Kind::DustLeft}},
       {"AAPL"}},
      {"dust after a drop, filled after the polls",
       [&] {
         dropped_after_fee();
         fake_.set_fill_script("XAAPL-USDT", late);
       },
       drop,
       {{"AAPL", Kind::Unconfirmed}},
       {"AAPL"}},
      {"a drop below the minimum size: no order",
       [this] {
         usdt("10");
         list("AAPL", "1", "2", "10", "10");
         hold("AAPL", "1.5");
       },
       drop,
       {{"AAPL", Kind::DustLeft}},
       {"AAPL"}},
      // What open orders of the user's own hold frozen is theirs, neither residue nor remainder.
      {"a drop below the minimum size beside a frozen part: no order, the 1 available is dust",
       [this] {
         usdt("10");
         list("AAPL", "1", "2", "10", "10");
         hold("AAPL", "1", "1.5");
       },
       drop,
       {{"AAPL", Kind::DustLeft}},
       {"AAPL"}},
      {"a drop beside a frozen lot: all that is available sold",
       [this] {
         usdt("10");
         list("AAPL", "1", "1", "10", "10");
         hold("AAPL", "10", "5");
       },
       drop,
       {{"AAPL", Kind::Filled}},
       {"AAPL"}},
      {"a drop beside a frozen lot, nothing available",
       [this] {
         usdt("10");
         list("AAPL", "1", "1", "10", "10");
         hold("AAPL", "0", "5");
       },
       drop,
       {{"AAPL", Kind::NoOrder}},
       {"AAPL"}},
      {"a drop whose sell never fills",
       [&] {
         dropped_after_fee();
         fake_.set_fill_script("XAAPL-USDT", FillScript::stays_live());
       },
       drop,
       {{"AAPL", Kind::Unconfirmed}},
       {}},
      // MSFT is bought first (the larger shortfall); the cash factor then cuts AAPL by 0.11.
      {"weights summing to 1.0001, filled while polling",
       weights_above_one,
       sum_1_0001,
       {{"AAPL", Kind::CashLimited}, {"MSFT", Kind::Filled}},
       {"AAPL", "MSFT"}},
      {"weights summing to 1.0001, filled after the polls",
       [&] {
         weights_above_one();
         fake_.set_fill_script("XAAPL-USDT", late);
       },
       sum_1_0001,
       {{"AAPL", Kind::CashLimited}, {"MSFT", Kind::Filled}},
       {"AAPL", "MSFT"}},
      {"weights summing to 1.0001, the cut buy never fills",
       [&] {
         weights_above_one();
         fake_.set_fill_script("XAAPL-USDT", FillScript::stays_live());
       },
       sum_1_0001,
       {{"AAPL", Kind::CashLimited}, {"MSFT", Kind::Filled}},
       {"MSFT"}},
      // Valued at the ask, sold at half of it: the buy gets 24 of the 50 it needs (MSFT, sold down
      // to its target, needs no buy). No run could buy more with that cash: done, and named.
      {"a buy cut by a real lack of cash",
       real_lack_of_cash,
       half_half,
       {{"AAPL", Kind::CashLimited}, {"MSFT", Kind::NoOrder}},
       {"AAPL", "MSFT"},
       {"AAPL"}},
      {"a buy cut by a real lack of cash that never fills",
       [&] {
         real_lack_of_cash();
         fake_.set_fill_script("XAAPL-USDT", FillScript::stays_live());
       },
       half_half,
       {{"AAPL", Kind::CashLimited}, {"MSFT", Kind::NoOrder}},
       {"MSFT"},
       {"AAPL"}},
      {"a buy that never fills",
       [this] {
         usdt("1000");
         list("AAPL", "1", "1", "10", "10");
         fake_.set_fill_script("XAAPL-USDT", FillScript::stays_live());
       },
       {test::target("AAPL", "1")},
       {{"AAPL", Kind::Unconfirmed}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_account();
    c.setup();
    auto executed = broker_.execute(kRunId, c.targets);
    ASSERT_TRUE(executed) << executed.error().text();
    for (const auto& [symbol, kind] : c.outcomes) EXPECT_EQ(outcome(symbol), kind) << symbol;
    auto fills = broker_.read_back_fills(kRunId);
    ASSERT_TRUE(fills) << fills.error().text();
    std::vector<std::string> done;
    for (const auto& f : *fills) done.push_back(f.symbol);
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, c.done);
    std::vector<std::string> short_of;
    for (const auto& s : broker_.cash_shortfalls(kRunId)) short_of.push_back(s.symbol);
    EXPECT_EQ(short_of, c.short_of);
    EXPECT_TRUE(broker_.cash_shortfalls("sha256:other").empty()) << "another run's";
  }
}

class PositionsTest : public test::FakeAccountFixture {};

TEST_F(PositionsTest, TokensByTheirSymbolAndOnePricedCashRowLast) {
  fake_.add_instrument("XAAPL-USDT", "0.001", "0.01");
  fake_.add_instrument("XMSFT-USDT", "0.001", "0.01", "suspend", "3", "USDC");  // flags ignored
  fake_.set_balance("XAAPL", "1", "0.5", "300");
  fake_.set_balance("XMSFT", "2", "0");  // no USD value: still listed
  fake_.set_balance("USDT", "100", "0", "100");
  fake_.set_balance("USDC", "0", "0", "0");
  fake_.set_balance("BTC", "0.001");  // no USD value: left out
  fake_.set_balance("XBTC", "0");     // nothing held
  EXPECT_THAT(*broker_.positions(),
              ElementsAre(BrokerPosition{"AAPL", dec("1.5"), dec("300"), false, dec("0.5")},
                          BrokerPosition{"MSFT", dec("2"), std::nullopt, false},
                          BrokerPosition{"현금(USDT)", dec("100"), dec("100"), true}));
  // One instrument lookup per held token.
  EXPECT_EQ(requests_to("GET", "/api/v5/public/instruments").size(), 2u);
}

TEST_F(PositionsTest, CashCurrenciesJoinInCodeOrder) {
  fake_.set_balance("USDT", "100", "0", "100");
  fake_.set_balance("USDC", "40", "10", "49.99");
  fake_.set_balance("X", "1", "0", "0.5");  // "X" alone is not a token
  EXPECT_THAT(*broker_.positions(),
              ElementsAre(BrokerPosition{"현금(USDC+USDT+X)", dec("151"), dec("150.49"), true}));
}

TEST_F(PositionsTest, HoldingsThatAreNotStockTokensAreLeftOut) {
  fake_.add_instrument("XBTC-USDT", "0.0001", "0.0001", "live", "1");  // a spot pair, not a stock
  fake_.set_balance("XBTC", "1", "0", "60000");
  fake_.set_balance("Xaapl", "1", "0", "200");  // not a supported symbol: never looked up
  fake_.set_balance("XGONE", "3", "0", "30");   // not listed (51001)
  EXPECT_THAT(*broker_.positions(), IsEmpty()) << "tokens only, no priced cash: no cash row";
  for (const auto& r : fake_.requests())
    EXPECT_EQ(r.param("instId").find("aapl"), std::string::npos);
}

// A holding whose lookup fails would read as zero and could settle an open run wrongly.
TEST_F(PositionsTest, ALookupThatFailsFailsTheQuery) {
  fake_.add_instrument("XAAPL-USDT", "0.001", "0.01");
  fake_.set_balance("XAAPL", "1", "0", "200");
  fake_.set_balance("USDT", "5", "0", "5");
  fake_.fail_path("/api/v5/public/instruments", Fault::respond(502, "Bad Gateway"), 1);
  EXPECT_EQ(broker_.positions().error(), BrokerError(BrokerError::Http{502, "Bad Gateway"}));
  fake_.fail_path("/api/v5/public/instruments", Fault::non_json(), 1);
  EXPECT_NE(broker_.positions().error().get<BrokerError::Format>(), nullptr);
  // "Too many requests" is waited out and asked again, a bounded number of times.
  const Fault too_many = Fault::respond(200, R"({"code":"50011","msg":"Too Many Requests"})");
  fake_.fail_path("/api/v5/public/instruments", too_many, 1 + kRateLimitedRetries);
  EXPECT_EQ(broker_.positions().error(),
            BrokerError(BrokerError::Api{"50011", "Too Many Requests"}));
  fake_.fail_path("/api/v5/public/instruments", too_many, kRateLimitedRetries);
  EXPECT_EQ(broker_.positions()->size(), 2u);

  fake_.fail_path("/api/v5/account/balance", Fault::respond(503, "x"), 1);
  EXPECT_EQ(broker_.positions().error(), BrokerError(BrokerError::Http{503, "x"}));
}

TEST_F(PositionsTest, TotalEquityIsTheExchangesTotalOrTheUsdtHolding) {
  fake_.leave_out_total_eq();
  EXPECT_EQ(broker_.total_equity(), (TotalEquity{"USDT", dec("0")}));
  fake_.set_balance("USDT", "100", "25");
  EXPECT_EQ(broker_.total_equity(), (TotalEquity{"USDT", dec("125")}));
  fake_.set_total_eq("1379.4");
  EXPECT_EQ(broker_.total_equity(), (TotalEquity{"USD", dec("1379.4")}));
  fake_.fail_path("/api/v5/account/balance", Fault::respond(503, "x"), 1);
  EXPECT_EQ(broker_.total_equity().error(), BrokerError(BrokerError::Http{503, "x"}));
}

}  // namespace
}  // namespace morvik::brokers::okx
