// The pre-check of a target list against the fake exchange, and the lot rounding.

#include "brokers/okx/precheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brokers/okx/testing/fake_account_fixture.h"

namespace morvik::brokers::okx {
namespace {

using morvik::test::Fault;
using test::dec;
using test::target;
using testing::ElementsAre;
using testing::Key;

TEST(FloorToLotTest, RoundsDownToAMultipleOfTheLot) {
  struct Case {
    const char* quantity;
    const char* lot;
    const char* expected;
  };
  const Case cases[] = {
      {"7.9", "0.5", "7.5"},  {"0.3", "1", "0"},          {"5", "0", "5"},
      {"5.55", "-1", "5.55"}, {"10.7", "1", "10"},        {"1.23456", "0.001", "1.234"},
      {"12", "0.25", "12"},   {"0.00009", "0.0001", "0"}, {"-0.3", "1", "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.quantity << " lot " << c.lot);
    EXPECT_EQ(floor_to_lot(dec(c.quantity), dec(c.lot)), dec(c.expected));
  }
}

class PrecheckTest : public test::FakeAccountFixture {
 protected:
  std::expected<void, BrokerError> precheck(const std::vector<OrderIntent>& targets) {
    return broker_.precheck(targets);
  }
  std::string refusal_text(const std::vector<OrderIntent>& targets) {
    auto r = precheck(targets);
    if (r) return "(passed)";
    return r.error().text();
  }
};

TEST_F(PrecheckTest, StoresTheTradingRulesOfEveryTradableTarget) {
  usdt("100");
  list("AAPL", "0.001", "0.01", "189.5", "189.7");
  list("MSFT", "1", "1", "400", "401");
  hold("MSFT", "3");
  ASSERT_TRUE(precheck({target("AAPL", "0.5"), target("MSFT", "0.5")}));
  EXPECT_EQ(client().instruments().at("AAPL"),
            (InstrumentSpec{"XAAPL-USDT", dec("0.001"), dec("0.01")}));
  EXPECT_EQ(client().instruments().at("MSFT"), (InstrumentSpec{"XMSFT-USDT", dec("1"), dec("1")}));
  // One balance, one instrument per target, one book per held target.
  EXPECT_EQ(requests_to("GET", "/api/v5/account/balance").size(), 1u);
  EXPECT_EQ(requests_to("GET", "/api/v5/public/instruments").size(), 2u);
  const auto books = requests_to("GET", "/api/v5/market/books");
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0].param("instId"), "XMSFT-USDT");
}

TEST_F(PrecheckTest, AMalformedSymbolStopsAtOnceKeepingTheEntriesBeforeIt) {
  usdt("100");
  list("AAPL", "0.001", "0.01", "189.5", "189.7");
  auto r = precheck({target("AAPL", "0.5"), target("aapl", "0.5"), target("MSFT", "0.1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BrokerError::not_submitted("지원하지 않는 종목 코드 형식: aapl"));
  EXPECT_THAT(client().instruments(), ElementsAre(Key("AAPL")));
}

TEST_F(PrecheckTest, AMalformedSymbolWinsOverProblemsFoundBeforeIt) {
  usdt("100");
  EXPECT_EQ(refusal_text({target("MSFT", "0.2"), target("BRK.B", "0.1")}),
            "주문 준비 실패(주문 미접수): 지원하지 않는 종목 코드 형식: BRK.B");
}

TEST_F(PrecheckTest, ProblemsAreCollectedInTargetOrderAndEmptyTheMap) {
  usdt("100");
  list("AAPL", "0.001", "0.01", "189.5", "189.7");
  fake_.add_instrument("XTSLA-USDT", "0.01", "0.01", "suspend");
  fake_.add_instrument("XBTC-USDT", "0.0001", "0.0001", "live", "1");          // not a stock token
  fake_.add_instrument("XETH-USDT", "0.0001", "0.0001", "live", "3", "USDC");  // not in USDT
  auto r = precheck({target("AAPL", "0.1"), target("MSFT", "0.2"), target("TSLA", "0.3"),
                     target("BTC", "0.1"), target("ETH", "0")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BrokerError::not_submitted(
                           "거래할 수 없는 종목이 있어 이번에는 실행하지 않습니다: MSFT (OKX "
                           "미상장), TSLA (거래 정지 중), BTC (주식 토큰이 아님), ETH (주식 "
                           "토큰이 아님)"));
  EXPECT_TRUE(client().instruments().empty());
}

TEST_F(PrecheckTest, AZeroWeightIsExcusedWhereNothingWouldBeTraded) {
  usdt("100");
  fake_.add_instrument("XTSLA-USDT", "1", "1", "suspend");
  fake_.set_book("XTSLA-USDT", "200", "201");
  struct Case {
    const char* symbol;
    const char* weight;
    const char* held;
    bool passes;
    bool has_entry;
  };
  const Case cases[] = {
      {"MSFT", "0", "0", true, false},     // unlisted, zero weight: no problem, no entry
      {"MSFT", "0.00", "0", true, false},  // 0.00 is 0
      {"MSFT", "0.1", "0", false, false},
      {"TSLA", "0", "0.4", true, true},  // suspended, held below the minimum
      {"TSLA", "0", "1", false, false},  // held at the minimum: it would have to be sold
      {"TSLA", "0.2", "0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.symbol << " weight " << c.weight << " held " << c.held);
    hold("TSLA", c.held);
    auto r = precheck({target("AAPL", "0"), target(c.symbol, c.weight)});
    EXPECT_EQ(r.has_value(), c.passes) << (r ? "" : r.error().text());
    EXPECT_EQ(client().instruments().contains(c.symbol), c.has_entry);
  }
}

TEST_F(PrecheckTest, NeedsUsdtOrSomethingOfValueAmongTheTargets) {
  const std::string no_usdt =
      "주문 준비 실패(주문 미접수): 운용할 USDT 잔고가 없습니다 — OKX 현물 계좌에 USDT를 "
      "입금한 뒤 다시 실행됩니다";
  list("AAPL", "1", "1", "100", "101");
  list("MSFT", "1", "1", "400", "401");
  usdt("0");

  // Zero-weight holdings that round below the minimum are worth nothing here.
  hold("AAPL", "0.7");
  EXPECT_EQ(refusal_text({target("AAPL", "0"), target("MSFT", "1")}), no_usdt);
  EXPECT_TRUE(client().instruments().empty());

  // A zero-weight holding that can be sold is worth its bid.
  hold("AAPL", "2");
  EXPECT_EQ(refusal_text({target("AAPL", "0"), target("MSFT", "1")}), "(passed)");

  // A positive-weight holding is valued at the ask, frozen amounts included.
  hold("AAPL", "0", "0.5");
  EXPECT_EQ(refusal_text({target("AAPL", "1")}), "(passed)");

  // An empty list reads the balance only.
  fake_.clear_requests();
  EXPECT_EQ(refusal_text({}), no_usdt);
  usdt("0.01");
  EXPECT_EQ(refusal_text({}), "(passed)");
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(PrecheckTest, ExchangeFailuresAreReturnedUnchanged) {
  usdt("100");
  list("AAPL", "1", "1", "100", "101");
  hold("AAPL", "3");
  const std::vector<OrderIntent> targets{target("AAPL", "0.5")};

  fake_.fail_path("/api/v5/account/balance", Fault::respond(503, "busy"), 1);
  EXPECT_EQ(precheck(targets).error(), BrokerError(BrokerError::Http{503, "busy"}));
  EXPECT_TRUE(client().instruments().empty());

  fake_.fail_path("/api/v5/public/instruments", Fault::non_json(), 1);
  EXPECT_NE(precheck(targets).error().get<BrokerError::Format>(), nullptr);

  fake_.set_book_json("XAAPL-USDT", Json{{"bids", Json::array()}, {"asks", Json::array()}});
  EXPECT_EQ(precheck(targets).error(), BrokerError::format("XAAPL-USDT bids 호가 없음"));
  EXPECT_EQ(requests_to("GET", "/api/v5/market/books").size(), 1u);
}

}  // namespace
}  // namespace morvik::brokers::okx
