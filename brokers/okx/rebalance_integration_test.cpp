// One rebalance over real HTTP against the loopback fake exchange: a mixed account of ten
// targets, and an order whose reply is lost after the exchange took it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "brokers/okx/client.h"
#include "brokers/okx/precheck.h"
#include "brokers/okx/symbols.h"
#include "brokers/okx/testing/fake_exchange_credentials.h"
#include "brokers/okx/testing/manual_rate_limits.h"
#include "testing/connection_faults.h"
#include "testing/fake_exchange.h"

namespace morvik::brokers::okx {
namespace {

using namespace std::chrono_literals;
using morvik::test::body_member;
using morvik::test::FakeExchange;
using morvik::test::Fault;
using morvik::test::FillScript;
using testing::ElementsAre;
using Kind = IntentOutcome::Kind;

constexpr const char* kRunId =
    "sha256:5f2b9c0e1d3a4b6c8e7f90123456789abcdef0123456789abcdef0123456789a";

Decimal d(std::string_view text) { return *parse_decimal(text); }

class RebalanceOverLoopbackTest : public testing::Test {
 protected:
  RebalanceOverLoopbackTest() {
    auto transport = OkxHttpTransport::create(fake_.base_url(), 2s);
    EXPECT_TRUE(transport.has_value());
    broker_.emplace(std::move(*transport), test::fake_exchange_credentials(fake_), system_clock(),
                    sleeper_, limits_.limiter());
    limits_.attach(fake_);
  }

  FakeExchange fake_;
  NoSleeper sleeper_;
  test::ManualRateLimits limits_;
  std::optional<OkxBroker> broker_;
};

struct Symbol {
  const char* symbol;
  const char* lot;
  const char* min;
  const char* price;  // bid and ask alike: value moves between cash and tokens unchanged
  const char* held;   // available at the start
  const char* weight;
};

TEST_F(RebalanceOverLoopbackTest, TenSymbolsFromAMixedAccount) {
  const Symbol symbols[] = {
      {"AAPL", "0.001", "0.01", "189.5", "20", "0.15"},  // far above target: sold down
      {"MSFT", "0.01", "0.1", "401.25", "0", "0.10"},    // not held: bought
      {"NVDA", "0.1", "0.1", "120", "3", "0.20"},        // below target: topped up
      {"TSLA", "0.01", "0.01", "250", "4.567", "0"},     // zero weight: sold, dust kept
      {"AMZN", "1", "1", "180", "0", "0.10"},
      {"GOOG", "0.001", "0.001", "165.4", "1", "0.15"},
      {"META", "0.0001", "0.001", "500", "10", "0.05"},  // above target
      {"7203", "1", "1", "25", "0", "0.05"},
      {"NFLX", "0.01", "0.01", "650", "0.005", "0"},  // zero weight, below the minimum
      {"AMD", "0.01", "0.01", "160", "0", "0.10"},
  };
  fake_.set_balance("USDT", "2000");
  fake_.add_instrument("XIBM-USDT", "0.01", "0.01");  // held outside the targets
  fake_.set_book("XIBM-USDT", "200", "200");
  fake_.set_balance("XIBM", "2");
  std::vector<OrderIntent> targets;
  Decimal total = d("2000");
  for (const auto& s : symbols) {
    const std::string inst = stock_token_inst_id(s.symbol);
    fake_.add_instrument(inst, s.lot, s.min);
    fake_.set_book(inst, s.price, s.price);
    fake_.set_balance(stock_token_ccy(s.symbol), s.held);
    targets.push_back(OrderIntent{s.symbol, d(s.weight)});
    // Of a zero weight only what an order can take is worth anything to the targets: TSLA's dust
    // and NFLX below its minimum are no cash for the buys.
    Decimal worth = d(s.held);
    if (d(s.weight).is_zero()) {
      worth = floor_to_lot(worth, d(s.lot));
      if (worth < d(s.min)) worth = Decimal();
    }
    total = *total.add(*worth.mul(d(s.price)));
  }
  fake_.set_fill_script("XNVDA-USDT", FillScript::after_polls(2));
  fake_.set_fill_script("XAAPL-USDT", FillScript::after_polls(1));

  auto accepted = broker_->execute(kRunId, targets);
  ASSERT_TRUE(accepted) << accepted.error().text();

  // From the exchange's log: every sell before every buy, and a balance read between the
  // previous order and each buy.
  const auto log = fake_.requests();
  std::vector<std::string> sides;
  bool balance_since_last_order = false;
  for (const auto& r : log) {
    EXPECT_TRUE(r.signature_ok || r.path.starts_with("/api/v5/public") ||
                r.path.starts_with("/api/v5/market"))
        << r.target;
    if (r.path == "/api/v5/account/balance") balance_since_last_order = true;
    if (r.method != "POST") continue;
    const std::string side = body_member(r, "side");
    if (side == "buy") {
      EXPECT_TRUE(balance_since_last_order) << r.body;
    }
    sides.push_back(side);
    balance_since_last_order = false;
  }
  ASSERT_FALSE(sides.empty());
  const auto first_buy = std::find(sides.begin(), sides.end(), "buy");
  EXPECT_TRUE(std::all_of(sides.begin(), first_buy, [](auto& s) { return s == "sell"; }));
  EXPECT_TRUE(std::all_of(first_buy, sides.end(), [](auto& s) { return s == "buy"; }));
  EXPECT_EQ(std::count(sides.begin(), sides.end(), "sell"), 3) << "AAPL, TSLA, META";
  EXPECT_EQ(*accepted, sides.size());

  // The fake's holdings match the weights within one lot (or minimum) of rounding.
  for (const auto& s : symbols) {
    SCOPED_TRACE(s.symbol);
    const Decimal held = fake_.holding(stock_token_ccy(s.symbol));
    const Decimal target_quantity = *d(s.weight).mul(total)->div(d(s.price));
    const Decimal slack = std::max(d(s.lot), d(s.min));
    EXPECT_LT((*held.sub(target_quantity)).abs(), slack)
        << "held " << held.to_string() << ", target " << target_quantity.to_string();
    if (d(s.weight).is_zero()) {
      EXPECT_LT(held, d(s.lot));
      EXPECT_EQ(broker_->client.intents().at(s.symbol).outcome.kind,
                held.is_zero() ? Kind::Filled : Kind::DustLeft);
    }
  }
  EXPECT_EQ(fake_.holding("XIBM"), d("2"));
  EXPECT_FALSE(fake_.available("USDT").is_negative());

  // Every target reads back as done: the zero weights keep only what no order can sell.
  auto fills = broker_->read_back_fills(kRunId);
  ASSERT_TRUE(fills) << fills.error().text();
  std::vector<std::string> filled;
  for (const auto& f : *fills) filled.push_back(f.symbol);
  EXPECT_THAT(filled, testing::UnorderedElementsAre("7203", "AAPL", "AMD", "AMZN", "GOOG", "META",
                                                    "MSFT", "NFLX", "NVDA", "TSLA"));
  auto positions = broker_->positions();
  ASSERT_TRUE(positions) << positions.error().text();
  EXPECT_EQ(positions->back().symbol, "현금(USDT)");
}

// A hundred targets under the exchange's request limits (the fake enforces them on the same
// hand-moved time as the broker's limiter): every request is admitted, nothing is refused for the
// limits, and the account reaches its targets.
TEST_F(RebalanceOverLoopbackTest, AHundredTargetsWithinTheExchangesRequestLimits) {
  fake_.set_balance("USDT", "50000");
  std::vector<OrderIntent> targets;
  for (int i = 0; i < 100; ++i) {
    const std::string symbol = fmt::format("S{:03}", i);
    const std::string inst = stock_token_inst_id(symbol);
    fake_.add_instrument(inst, "0.01", "0.01");
    fake_.set_book(inst, "10", "10");
    if (i % 4 == 0) fake_.set_balance(stock_token_ccy(symbol), "600");   // 6000: sold down
    if (i % 4 == 1) fake_.set_balance(stock_token_ccy(symbol), "12.5");  // sold out
    targets.push_back(OrderIntent{symbol, d(i % 4 == 1 ? "0" : "0.0132")});
  }
  const auto start = limits_.time().steady().now();
  auto accepted = broker_->execute(kRunId, targets);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(fake_.rate_limited_count(), 0u);
  EXPECT_EQ(*accepted, 100u) << "25 sold down, 25 sold out, 50 bought";
  for (const auto& r : fake_.requests()) EXPECT_FALSE(r.rate_limited) << r.target;
  // 78 balance reads at 10 per 2 s: the limiter waited at least seven windows.
  EXPECT_GE(limits_.time().steady().now() - start, std::chrono::seconds(14));
  auto fills = broker_->read_back_fills(kRunId);
  ASSERT_TRUE(fills) << fills.error().text();
  EXPECT_EQ(fills->size(), 100u);
}

TEST_F(RebalanceOverLoopbackTest, AnOrderTakenWhoseReplyIsLostIsUnconfirmedAndFoundByClOrdId) {
  fake_.set_balance("USDT", "1000");
  fake_.add_instrument("XAAPL-USDT", "0.01", "0.01");
  fake_.set_book("XAAPL-USDT", "100", "100");
  // The pre-check's GETs leave a connection open that the order could ride if it were allowed.
  fake_.fail_request("POST", "/api/v5/trade/order", Fault::drop(), 1);

  auto r = broker_->execute(kRunId, {OrderIntent{"AAPL", d("0.5")}});
  ASSERT_TRUE(r) << "a lost reply is not a refusal: " << r.error().text();
  EXPECT_EQ(*r, 0u);

  const auto taken = fake_.taken_orders();
  ASSERT_EQ(taken.size(), 1u) << "taken once, never sent again";
  EXPECT_EQ(taken[0].base_sz, d("5"));
  const IntentRecord& record = broker_->client.intents().at("AAPL");
  EXPECT_EQ(record.outcome.kind, Kind::Unconfirmed);
  EXPECT_FALSE(record.order_id);
  EXPECT_EQ(record.client_order_id, taken[0].cl_ord_id);
  EXPECT_THAT(taken[0].cl_ord_id, testing::StartsWith("mv5f2b9c0e1d3a01"));

  fake_.clear_requests();
  auto fills = broker_->read_back_fills(kRunId);
  ASSERT_TRUE(fills) << fills.error().text();
  EXPECT_THAT(*fills, ElementsAre(OrderIntent{"AAPL", d("0.5")}));
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(fake_.requests()[0].param("clOrdId"), taken[0].cl_ord_id);
  EXPECT_TRUE(fake_.requests()[0].signature_ok);
}

// The pause before an order, at whose end the exchange closes the connection that was made for
// the order and has carried nothing yet: the order finds its connection dead. Other pauses return
// at once.
class PauseThatClosesTheOrdersConnection final : public Sleeper {
 public:
  PauseThatClosesTheOrdersConnection(FakeExchange& fake, std::chrono::milliseconds order_pause)
      : fake_(&fake), order_pause_(order_pause) {}

  void sleep(std::chrono::milliseconds d) override {
    if (d != order_pause_) return;
    std::set<int> used;
    for (const auto& r : fake_->requests()) used.insert(r.remote_port);
    for (int tries = 0; tries < 2500; ++tries) {
      for (int peer : morvik::test::accepted_peer_ports(fake_->port())) {
        if (used.contains(peer)) continue;
        morvik::test::close_without_reply(fake_->port(), peer);
        ++closed_;
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  int closed() const { return closed_; }

 private:
  FakeExchange* fake_;
  std::chrono::milliseconds order_pause_;
  int closed_ = 0;
};

// The connection made for an order during its pause dies: closed by the exchange before the order
// went out on it, or after the exchange had read (and taken) the order and before it answered.
// The order goes out at most once, on no other connection; its reply counts as lost, as for any
// connection that fails, and the read-back finds out by its client order id what became of it.
TEST(RebalanceOverLoopbackFaultsTest, AnOrdersConnectionThatDiesLeavesTheOrderSentAtMostOnce) {
  struct Case {
    const char* name;
    bool closed_during_pause;  // else: closed after the order was read
    size_t taken;              // and filled
  } cases[] = {
      {"closed before the order", true, 0},
      {"closed after the order was read", false, 1},
  };
  constexpr auto kPause = 25ms;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeExchange fake;
    test::ManualRateLimits limits;
    limits.attach(fake);
    fake.set_balance("USDT", "1000");
    fake.add_instrument("XAAPL-USDT", "0.01", "0.01");
    fake.set_book("XAAPL-USDT", "100", "100");
    if (!k.closed_during_pause) fake.fail_request("POST", "/api/v5/trade/order", Fault::drop(), 1);
    PauseThatClosesTheOrdersConnection closing_pause(fake, kPause);
    NoSleeper plain_pause;
    Sleeper& pause = k.closed_during_pause ? static_cast<Sleeper&>(closing_pause) : plain_pause;
    auto transport = OkxHttpTransport::create(fake.base_url(), 2s);
    ASSERT_TRUE(transport);
    OkxBroker broker(std::move(*transport), test::fake_exchange_credentials(fake), system_clock(),
                     pause, limits.limiter());
    broker.client.set_pacing({.poll_interval = 0ms, .order_pause = kPause, .max_polls = 1});

    auto r = broker.execute(kRunId, {OrderIntent{"AAPL", d("0.5")}});
    ASSERT_TRUE(r) << "a lost reply is not a refusal: " << r.error().text();
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(closing_pause.closed(), k.closed_during_pause ? 1 : 0);
    size_t posts = 0;
    for (const auto& seen : fake.requests()) posts += seen.method == "POST";
    EXPECT_EQ(posts, k.taken) << "the order reached the exchange at most once";
    ASSERT_EQ(fake.taken_orders().size(), k.taken);
    const IntentRecord& record = broker.client.intents().at("AAPL");
    EXPECT_EQ(record.outcome.kind, Kind::Unconfirmed);
    EXPECT_FALSE(record.order_id);
    ASSERT_TRUE(record.client_order_id);
    EXPECT_THAT(*record.client_order_id, testing::StartsWith("mv5f2b9c0e1d3a01"));
    EXPECT_EQ(broker.client.order_requests(), 1u);

    fake.clear_requests();
    // Asked for by its client order id: filled, or unknown to the exchange (51603), which ends
    // the read-back as every order-state error does.
    auto fills = broker.read_back_fills(kRunId);
    if (k.taken == 1) {
      ASSERT_TRUE(fills) << fills.error().text();
      EXPECT_THAT(*fills, ElementsAre(OrderIntent{"AAPL", d("0.5")}));
    } else {
      ASSERT_FALSE(fills);
      EXPECT_THAT(fills.error().text(), testing::HasSubstr("51603"));
    }
    ASSERT_GE(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].param("clOrdId"), *record.client_order_id);
    auto unfinished = broker.unfinished_orders(kRunId);
    ASSERT_TRUE(unfinished) << unfinished.error().text();
    ASSERT_TRUE(*unfinished);
    EXPECT_TRUE((*unfinished)->empty()) << "taken and filled, or never taken: nothing stays open";
  }
}

}  // namespace
}  // namespace morvik::brokers::okx
