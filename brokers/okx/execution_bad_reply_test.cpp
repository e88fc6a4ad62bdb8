// A malformed exchange reply at any step of a rebalance: the run ends with the adapter's error
// (or goes on where the step's failure is harmless), every order the exchange took stays recorded
// with its ids, and nothing crashes.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "brokers/okx/testing/fake_account_fixture.h"

namespace morvik::brokers::okx {
namespace {

using morvik::test::FakeExchange;
using test::dec;
using test::FakeExchangeTransport;
using test::target;
using testing::HasSubstr;
using Kind = IntentOutcome::Kind;

constexpr const char* kRunId =
    "sha256:fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Hands requests to the fake and replaces the body of the n-th reply (from 1) with `bad`.
class CorruptingTransport final : public Transport {
 public:
  CorruptingTransport(FakeExchange& fake, size_t corrupt_at, std::string bad)
      : inner_(fake), corrupt_at_(corrupt_at), bad_(std::move(bad)) {}

  std::expected<TransportResponse, TransportError> send(const TransportRequest& request) override {
    auto response = inner_.send(request);
    if (++seen_ == corrupt_at_) {
      corrupted = fmt::format("{} {}", method_text(request.method),
                              request.path.substr(0, request.path.find('?')));
      if (response) response->body = bad_;
    }
    return response;
  }

  size_t seen() const { return seen_; }
  std::string corrupted;  // "METHOD path" of the request whose reply was replaced

 private:
  FakeExchangeTransport inner_;
  size_t corrupt_at_;
  std::string bad_;
  size_t seen_ = 0;
};

// A mixed account: a zero weight sold out, an excess sold, two buys.
struct Scenario {
  Scenario(size_t corrupt_at, std::string bad)
      : clock(test::fixture_time()),
        transport(new CorruptingTransport(fake, corrupt_at, std::move(bad))),
        broker(std::unique_ptr<Transport>(transport), test::fake_exchange_credentials(fake), clock,
               sleeper, limits.limiter()) {
    limits.attach(fake);
    fake.set_balance("USDT", "500");
    for (const char* symbol : {"AAPL", "MSFT", "TSLA", "NVDA"}) {
      fake.add_instrument(stock_token_inst_id(symbol), "1", "1");
      fake.set_book(stock_token_inst_id(symbol), "10", "10");
    }
    fake.set_balance("XAAPL", "10");
    fake.set_balance("XMSFT", "60");
  }
  std::expected<uint32_t, BrokerError> run() {
    return broker.execute(kRunId, {target("AAPL", "0"), target("MSFT", "0.2"),
                                   target("TSLA", "0.4"), target("NVDA", "0.4")});
  }

  FakeExchange fake;
  test::FixedClock clock;
  NoSleeper sleeper;
  test::ManualRateLimits limits;
  CorruptingTransport* transport;  // owned by the broker
  OkxBroker broker;
};

TEST(ExecutionBadReplyTest, AMalformedReplyAtAnyStepEndsCleanlyKeepingEveryOrder) {
  size_t requests = 0;
  {
    Scenario reference(0, "");
    auto r = reference.run();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 4u);  // sell AAPL 10, sell MSFT 40, buy TSLA, buy NVDA
    requests = reference.transport->seen();
  }
  ASSERT_GT(requests, 15u);

  const std::string corruptions[] = {
      "<html><body>502 Bad Gateway</body></html>",
      R"({"code":"0","msg":"","data":[{}]})",
      R"({"code":"0","data":[{"ordId":"1","sCode":"0","details":[{"ccy":)",
      R"({"code":"0","data":[{"instId":"XAAPL-USDT","lotSz":"x","minSz":"1","bids":[["-1"]],"state":7}]})",
      "",
  };
  size_t ended = 0, orders_lost = 0;
  for (const std::string& bad : corruptions) {
    for (size_t k = 1; k <= requests; ++k) {
      Scenario s(k, bad);
      const auto r = s.run();
      SCOPED_TRACE(testing::Message()
                   << "reply " << k << " (" << s.transport->corrupted << ") replaced with " << bad);
      const std::string& step = s.transport->corrupted;
      if (!r) ++ended;
      if (step == "POST /api/v5/trade/order") ++orders_lost;

      // A lost or unreadable order reply and an unreadable poll never end the run.
      if (step == "POST /api/v5/trade/order" || step == "GET /api/v5/trade/order") {
        EXPECT_TRUE(r) << r.error().text();
      }
      // An unreadable balance, instrument or order book ends it with the adapter's error.
      if (bad.starts_with('<') && step != "POST /api/v5/trade/order" &&
          step != "GET /api/v5/trade/order") {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().get<BrokerError::Format>(), nullptr) << r.error().text();
        EXPECT_THAT(r.error().text(), HasSubstr("브로커 응답 형식 오류: JSON 파싱: "));
      }
      if (!r) {
        EXPECT_EQ(r.error().get<BrokerError::AllRejected>(), nullptr) << r.error().text();
      }

      // Every order the exchange took is recorded under its symbol with its client order id,
      // and its exchange id too unless the reply that carried it was the one replaced. Only a
      // filled sell may have been re-recorded by the buys as needing no order.
      EXPECT_EQ(s.broker.client.last_run_id(), kRunId);
      for (const auto& taken : s.fake.taken_orders()) {
        const std::string symbol = taken.inst_id.substr(1, taken.inst_id.find('-') - 1);
        SCOPED_TRACE(symbol);
        auto rec = s.broker.client.intents().find(symbol);
        ASSERT_NE(rec, s.broker.client.intents().end());
        const IntentRecord& record = rec->second;
        if (!record.client_order_id) {
          EXPECT_EQ(taken.side, "sell");
          EXPECT_THAT(record.outcome.kind, testing::AnyOf(Kind::NoOrder, Kind::CashLimited));
          EXPECT_EQ(s.fake.with_account(
                        [&](auto& a) { return a.orders[taken.ord_id].value("state", ""); }),
                    "filled");
          continue;
        }
        EXPECT_EQ(record.client_order_id, taken.cl_ord_id);
        if (record.order_id) {
          EXPECT_EQ(record.order_id, taken.ord_id);
        } else {
          EXPECT_THAT(step, HasSubstr("POST")) << "only a lost order reply loses the id";
          // Unconfirmed, unless it is a sale that the buys' wait found filled by that id.
          if (record.outcome.kind != Kind::Unconfirmed) {
            EXPECT_EQ(taken.side, "sell");
            EXPECT_EQ(record.outcome.kind, Kind::Filled);
            EXPECT_EQ(s.fake.with_account(
                          [&](auto& a) { return a.orders[taken.ord_id].value("state", ""); }),
                      "filled");
          }
        }
      }
      // Whatever the run decided, it never sold what it did not hold.
      EXPECT_FALSE(s.fake.holding("XMSFT").is_negative());
      EXPECT_FALSE(s.fake.available("USDT").is_negative());
    }
  }
  EXPECT_GT(ended, 30u);
  EXPECT_EQ(orders_lost, 4 * std::size(corruptions));
}

}  // namespace
}  // namespace morvik::brokers::okx
