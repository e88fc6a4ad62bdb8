// The client-side request limits: the sliding window of the limiter on time moved by hand, the
// bucket of each request, the reading of a "too many requests" reply, the bounded retries of a GET
// and the single attempt of a POST.

#include "brokers/okx/rate_limits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "brokers/okx/client.h"
#include "brokers/okx/orders.h"
#include "brokers/okx/testing/fake_account_fixture.h"
#include "brokers/okx/testing/manual_rate_limits.h"

namespace morvik::brokers::okx {
namespace {

using namespace std::chrono_literals;
using platform::test::ManualTime;

std::chrono::milliseconds elapsed(ManualTime& t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.steady().now().time_since_epoch());
}

const RateBucket kBalance{Endpoint::Balance, "acct"};

TEST(RateLimiterTest, AdmitsTheLimitPerWindowAndWaitsForTheOldestToLeave) {
  ManualTime time;
  RateLimiter limiter(time.steady(), time);
  for (int i = 0; i < 10; ++i) {
    limiter.acquire(kBalance);  // released at once: ends at 0
    time.advance(10ms);
  }
  EXPECT_EQ(elapsed(time), 100ms) << "ten fit without a wait";
  // The 11th waits until the first (ended at 0) is a whole window old.
  limiter.acquire(kBalance);
  EXPECT_EQ(elapsed(time), 2000ms);
  // The 12th until the second (ended at 10 ms) is.
  limiter.acquire(kBalance);
  EXPECT_EQ(elapsed(time), 2010ms);
  // Another bucket is not held up.
  limiter.acquire(RateBucket{Endpoint::Balance, "other account"});
  limiter.acquire(RateBucket{Endpoint::Books, ""});
  EXPECT_EQ(elapsed(time), 2010ms);
}

TEST(RateLimiterTest, ARequestUnderWayCountsUntilItEndsAndFromItsEnd) {
  ManualTime time;
  RateLimiter limiter(time.steady(), time);
  const RateBucket config{Endpoint::Config, "acct"};  // 5 per 2 s
  for (int i = 0; i < 4; ++i) limiter.acquire(config);
  RateLimiter::Slot slow = limiter.acquire(config);  // the 5th, still under way
  time.advance(1500ms);
  slow.release();  // ends at 1.5 s
  time.advance(600ms);
  limiter.acquire(config);  // the four at 0 have left: fits at once
  EXPECT_EQ(elapsed(time), 2100ms);
  for (int i = 0; i < 3; ++i) limiter.acquire(config);
  EXPECT_EQ(elapsed(time), 2100ms);
  // Full: the request that ended at 1.5 s leaves first, at 3.5 s.
  limiter.acquire(config);
  EXPECT_EQ(elapsed(time), 3500ms);
}

TEST(RateLimiterTest, BackingOffFillsTheWindowFromNow) {
  ManualTime time;
  RateLimiter limiter(time.steady(), time);
  limiter.acquire(kBalance);
  time.advance(500ms);
  limiter.back_off(kBalance);
  limiter.acquire(kBalance);
  EXPECT_EQ(elapsed(time), 2500ms);
}

TEST(RateBucketTest, EachEndpointCountsWhereTheExchangeCountsIt) {
  const auto bucket = [](HttpMethod m, std::string_view path, std::string_view query,
                         std::string_view body,
                         std::string_view key) { return rate_bucket(m, path, query, body, key); };
  using enum Endpoint;
  struct Case {
    std::optional<RateBucket> got;
    Endpoint endpoint;
    RateLimit limit;
  } cases[] = {
      {bucket(HttpMethod::Get, "/api/v5/public/instruments", "instType=SPOT&instId=XA-USDT", "",
              ""),
       Instruments,
       {20, 2s}},
      {bucket(HttpMethod::Get, "/api/v5/market/books", "instId=XA-USDT&sz=1", "", ""),
       Books,
       {40, 2s}},
      {bucket(HttpMethod::Get, "/api/v5/account/balance", "", "", "k1"), Balance, {10, 2s}},
      {bucket(HttpMethod::Get, "/api/v5/account/config", "", "", "k1"), Config, {5, 2s}},
      {bucket(HttpMethod::Post, "/api/v5/trade/order", "", R"({"instId":"XA-USDT"})", "k1"),
       OrderPlace,
       {60, 2s}},
      {bucket(HttpMethod::Get, "/api/v5/trade/order", "instId=XA-USDT&ordId=1", "", "k1"),
       OrderQuery,
       {60, 2s}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value());
    EXPECT_EQ(c.got->endpoint, c.endpoint);
    EXPECT_EQ(documented_limit(c.endpoint).requests, c.limit.requests);
    EXPECT_EQ(documented_limit(c.endpoint).window, c.limit.window);
  }
  // Public windows are the machine's; private ones the account's; orders the instrument's too.
  EXPECT_EQ(bucket(HttpMethod::Get, "/api/v5/market/books", "instId=XA-USDT", "", ""),
            bucket(HttpMethod::Get, "/api/v5/market/books", "instId=XB-USDT", "", ""));
  EXPECT_EQ(bucket(HttpMethod::Get, "/api/v5/account/balance", "", "", "k1"),
            bucket(HttpMethod::Get, "/api/v5/account/balance", "", "", "k1"));
  EXPECT_NE(bucket(HttpMethod::Get, "/api/v5/account/balance", "", "", "k1"),
            bucket(HttpMethod::Get, "/api/v5/account/balance", "", "", "k2"));
  EXPECT_EQ(bucket(HttpMethod::Get, "/api/v5/trade/order", "instId=XA-USDT&ordId=1", "", "k1"),
            bucket(HttpMethod::Get, "/api/v5/trade/order", "clOrdId=mv1&instId=XA-USDT", "", "k1"));
  EXPECT_NE(bucket(HttpMethod::Get, "/api/v5/trade/order", "instId=XA-USDT&ordId=1", "", "k1"),
            bucket(HttpMethod::Get, "/api/v5/trade/order", "instId=XB-USDT&ordId=1", "", "k1"));
  EXPECT_NE(bucket(HttpMethod::Post, "/api/v5/trade/order", "", R"({"instId":"XA-USDT"})", "k1"),
            bucket(HttpMethod::Post, "/api/v5/trade/order", "", R"({"instId":"XB-USDT"})", "k1"));
  // The key itself is not kept in the bucket.
  const auto balance = bucket(HttpMethod::Get, "/api/v5/account/balance", "", "", "key-zebra");
  EXPECT_EQ(balance->scope.find("zebra"), std::string::npos);
  EXPECT_FALSE(bucket(HttpMethod::Get, "/api/v5/unknown", "", "", "k1").has_value());
}

TEST(RateLimitedReplyTest, Http429OrCode50011) {
  EXPECT_TRUE(is_rate_limited(429, ""));
  EXPECT_TRUE(is_rate_limited(429, R"({"msg":"Too Many Requests","code":"50011"})"));
  EXPECT_TRUE(is_rate_limited(200, R"({"msg":"Too Many Requests","code":"50011","data":[]})"));
  EXPECT_FALSE(is_rate_limited(200, R"({"code":"0","data":[{"ordId":"50011"}]})"));
  EXPECT_FALSE(is_rate_limited(200, R"({"code":50011})"));
  EXPECT_FALSE(is_rate_limited(500, "50011"));
}

// Answers each request with the next scripted reply, recording what was sent.
class SequenceTransport final : public Transport {
 public:
  explicit SequenceTransport(std::deque<TransportResponse> replies)
      : replies_(std::move(replies)) {}
  std::expected<TransportResponse, TransportError> send(const TransportRequest& request) override {
    sent.push_back(request);
    if (replies_.empty()) return TransportResponse{200, R"({"code":"0","data":[]})"};
    TransportResponse r = replies_.front();
    replies_.pop_front();
    return r;
  }
  std::vector<TransportRequest> sent;

 private:
  std::deque<TransportResponse> replies_;
};

const TransportResponse kTooMany{429, R"({"msg":"Too Many Requests","code":"50011"})"};
const TransportResponse kTooManyIn200{200, R"({"msg":"Too Many Requests","code":"50011"})"};
const TransportResponse kBalanceOk{
    200, R"({"code":"0","data":[{"details":[{"ccy":"USDT","availBal":"5"}]}]})"};

class RetryTest : public testing::Test {
 protected:
  OkxClient client(std::deque<TransportResponse> replies) {
    auto t = std::make_unique<SequenceTransport>(std::move(replies));
    transport_ = t.get();
    return OkxClient(std::move(t), limits_.time(), sleeper_, limits_.limiter());
  }
  std::string timestamp(size_t i) const {
    for (const auto& [k, v] : transport_->sent.at(i).headers)
      if (k == "OK-ACCESS-TIMESTAMP") return v;
    return {};
  }

  test::ManualRateLimits limits_;
  NoSleeper sleeper_;
  SequenceTransport* transport_ = nullptr;
  ApiCredentials creds_{"k", "s", "p"};
};

TEST_F(RetryTest, AGetRefusedForTheLimitIsTriedAgainAfterTheWindowAndThenGivesUp) {
  struct Case {
    std::deque<TransportResponse> replies;
    size_t sent;
    bool ok;
  } cases[] = {
      {{kTooMany, kBalanceOk}, 2, true},
      {{kTooManyIn200, kTooMany, kBalanceOk}, 3, true},
      {{kTooMany, kTooMany, kTooMany, kBalanceOk}, 4, true},
      {{kTooMany, kTooMany, kTooMany, kTooMany, kBalanceOk}, 4, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sent);
    OkxClient okx = client(c.replies);
    const auto before = elapsed(limits_.time());
    auto balance = okx.balance(creds_);
    EXPECT_EQ(transport_->sent.size(), c.sent);
    EXPECT_EQ(balance.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(balance.error().get<BrokerError::Http>()->status, 429);
    }
    // Each retry waited one whole window, on the limiter's time (no real time).
    EXPECT_GE(elapsed(limits_.time()) - before, (c.sent - 1) * 2000ms);
    EXPECT_EQ(sleeper_.calls, 0u) << "the client's own pauses are not used for the limits";
    // Signed again for each attempt: a fresh timestamp.
    EXPECT_NE(timestamp(0), timestamp(1));
  }
}

TEST_F(RetryTest, AnOrderRefusedForTheLimitIsSentOnceAndIsARefusal) {
  for (const TransportResponse& refusal : {kTooMany, kTooManyIn200}) {
    OkxClient okx = client({refusal, kBalanceOk});
    auto placed = okx.place_market_order(creds_, "XAAPL-USDT", "buy", *parse_decimal("1"), "mv1");
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(transport_->sent.size(), 1u);
    EXPECT_TRUE(is_definite_refusal(placed.error())) << placed.error().text();
  }
}

// The setups in which the adapter used to exceed the exchange's limits, run against the fake with
// the limits on: a pre-check of 30 targets (the 21st instrument read was refused) and a run of
// twelve buys with zero pauses (the 11th balance read was refused).
class LimitedRunTest : public test::FakeAccountFixture {};

TEST_F(LimitedRunTest, RunsThatUsedToBeRefusedStayWithinTheLimits) {
  struct Case {
    const char* name;
    int symbols;
    bool execute;  // else the pre-check alone
    std::string path;
    size_t requests_to_path;
  } cases[] = {
      {"pre-check of 30", 30, false, "/api/v5/public/instruments", 30},
      {"twelve buys", 12, true, "/api/v5/account/balance", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_account();
    OkxClient::Pacing unpaused = client().pacing();
    unpaused.order_pause = std::chrono::milliseconds(0);
    unpaused.poll_interval = std::chrono::milliseconds(0);
    client().set_pacing(unpaused);
    usdt("12000");
    std::vector<OrderIntent> targets;
    for (int i = 0; i < c.symbols; ++i) {
      const std::string symbol = fmt::format("T{:02}", i);
      list(symbol, "1", "1", "10", "10");
      targets.push_back(
          OrderIntent{symbol, *Decimal::from_int(1).div(Decimal::from_int(c.symbols))});
    }
    const auto start = limits_.time().steady().now();
    if (c.execute) {
      auto r = broker_.execute("sha256:run", targets);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, static_cast<uint32_t>(c.symbols));
    } else {
      auto r = client().precheck(credentials(), targets);
      ASSERT_TRUE(r) << r.error().text();
    }
    EXPECT_EQ(fake_.rate_limited_count(), 0u);
    EXPECT_EQ(requests_to("GET", c.path).size(), c.requests_to_path);
    EXPECT_GE(limits_.time().steady().now() - start, std::chrono::seconds(2))
        << "the limiter waited for a window";
    EXPECT_EQ(sleeper_.total, std::chrono::milliseconds(0)) << "zero pauses";
  }
}

}  // namespace
}  // namespace morvik::brokers::okx
