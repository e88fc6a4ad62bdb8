// The fake exchange's request limits, on time moved by hand: each endpoint admits its documented
// count per 2 s window and answers the next request 429 with code 50011, without effect.

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "platform/testing/manual_time.h"
#include "testing/fake_exchange.h"

namespace morvik::test {
namespace {

using namespace std::chrono_literals;

class FakeExchangeLimitsTest : public testing::Test {
 protected:
  FakeExchangeLimitsTest() {
    fake_.set_rate_limit_clock(time_.steady());
    for (const char* inst : {"XAAPL-USDT", "XMSFT-USDT"}) {
      fake_.add_instrument(inst, "1", "1");
      fake_.set_book(inst, "10", "10");
    }
    fake_.set_balance("USDT", "100000");
  }

  // The status of one request, signed when private.
  int send(const std::string& method, const std::string& target, const std::string& body = "") {
    const auto& c = fake_.credentials();
    const std::string ts = "2024-03-05T07:08:09.123Z";
    const std::string sign = base64_standard(hmac_sha256(c.secret, ts + method + target + body));
    auto reply = fake_.handle(method, target,
                              {{"OK-ACCESS-KEY", c.api_key},
                               {"OK-ACCESS-SIGN", sign},
                               {"OK-ACCESS-TIMESTAMP", ts},
                               {"OK-ACCESS-PASSPHRASE", c.passphrase}},
                              body);
    if (reply && reply->status == 429) last_refusal_ = reply->body;
    return reply ? reply->status : 0;
  }
  // How many of `count` requests in a row are admitted.
  int admitted(int count, const std::string& method, const std::string& target,
               const std::string& body = "") {
    int ok = 0;
    for (int i = 0; i < count; ++i) ok += send(method, target, body) == 200;
    return ok;
  }
  static std::string order(const std::string& inst) {
    return R"({"clOrdId":"mv1","instId":")" + inst +
           R"(","ordType":"market","side":"buy","sz":"1","tdMode":"cash","tgtCcy":"base_ccy"})";
  }

  platform::test::ManualTime time_;
  FakeExchange fake_;
  std::string last_refusal_;
};

TEST_F(FakeExchangeLimitsTest, EachEndpointAdmitsItsCountPerWindow) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int limit;
  } cases[] = {
      {"GET", "/api/v5/public/instruments?instType=SPOT&instId=XAAPL-USDT", "", 20},
      {"GET", "/api/v5/market/books?instId=XAAPL-USDT&sz=1", "", 40},
      {"GET", "/api/v5/account/balance", "", 10},
      {"GET", "/api/v5/account/config", "", 5},
      {"GET", "/api/v5/trade/order?instId=XAAPL-USDT&ordId=1", "", 60},
      {"POST", "/api/v5/trade/order", order("XAAPL-USDT"), 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.method);
    EXPECT_EQ(admitted(c.limit + 5, c.method, c.target, c.body), c.limit);
    EXPECT_EQ(last_refusal_, R"({"msg":"Too Many Requests","code":"50011"})");
    time_.advance(1999ms);
    EXPECT_EQ(send(c.method, c.target, c.body), 429) << "the window has not passed";
    time_.advance(1ms);
    EXPECT_EQ(admitted(c.limit + 1, c.method, c.target, c.body), c.limit);
    time_.advance(2s);
  }
  // A refused order took nothing: 120 orders in two windows, no more.
  EXPECT_EQ(fake_.taken_orders().size(), 120u);
  EXPECT_EQ(fake_.rate_limited_count(), 6u * 7u);
  size_t flagged = 0;
  for (const auto& r : fake_.requests()) flagged += r.rate_limited;
  EXPECT_EQ(flagged, fake_.rate_limited_count());
}

TEST_F(FakeExchangeLimitsTest, OrdersCountPerInstrumentAndTheLimitsCanBeSwitchedOff) {
  EXPECT_EQ(admitted(61, "POST", "/api/v5/trade/order", order("XAAPL-USDT")), 60);
  EXPECT_EQ(admitted(1, "POST", "/api/v5/trade/order", order("XMSFT-USDT")), 1);
  EXPECT_EQ(admitted(1, "GET", "/api/v5/trade/order?instId=XMSFT-USDT&ordId=1"), 1);

  fake_.set_rate_limits(false);
  EXPECT_EQ(admitted(30, "GET", "/api/v5/account/balance"), 30);
  fake_.set_rate_limits(true);
  EXPECT_EQ(admitted(11, "GET", "/api/v5/account/balance"), 10);
}

}  // namespace
}  // namespace morvik::test
