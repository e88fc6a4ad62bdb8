// The fake exchange itself, spoken to with a plain HTTP client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/fake_exchange.h"

namespace morvik::testing {
namespace {

using ::testing::HasSubstr;

class FakeExchangeTest : public ::testing::Test {
 protected:
  FakeExchangeTest() : http_("127.0.0.1", fake_.port()) {}

  httplib::Headers signed_headers(const std::string& method, const std::string& target,
                                  const std::string& body, const std::string& ts) const {
    const auto& c = fake_.credentials();
    const std::string sign = base64_standard(hmac_sha256(c.secret, ts + method + target + body));
    return {{"OK-ACCESS-KEY", c.api_key},
            {"OK-ACCESS-SIGN", sign},
            {"OK-ACCESS-TIMESTAMP", ts},
            {"OK-ACCESS-PASSPHRASE", c.passphrase}};
  }

  FakeExchange fake_;
  httplib::Client http_;
};

constexpr const char* kTs = "2024-03-05T07:08:09.123Z";

TEST_F(FakeExchangeTest, RefusesEveryPrivateRequestThatDoesNotVerify) {
  const std::string target = "/api/v5/account/balance";
  const auto good = signed_headers("GET", target, "", kTs);
  auto without = [&](const std::string& name) {
    httplib::Headers h = good;
    h.erase(name);
    return h;
  };
  auto with = [&](const std::string& name, const std::string& value) {
    httplib::Headers h = without(name);
    h.emplace(name, value);
    return h;
  };
  struct Case {
    httplib::Headers headers;
    std::string code;
  };
  const Case cases[] = {
      {without("OK-ACCESS-KEY"), "50103"},
      {without("OK-ACCESS-PASSPHRASE"), "50104"},
      {without("OK-ACCESS-TIMESTAMP"), "50106"},
      {without("OK-ACCESS-SIGN"), "50113"},
      {with("OK-ACCESS-KEY", "other-key"), "50111"},
      {with("OK-ACCESS-PASSPHRASE", "other"), "50105"},
      {with("OK-ACCESS-SIGN", "AAAA"), "50113"},
      {signed_headers("GET", target, "", "2024-03-05T07:08:09Z"), "50112"},
      {signed_headers("GET", target + "?x=1", "", kTs), "50113"},  // signed another path
  };
  for (const auto& c : cases) {
    auto res = http_.Get(target.c_str(), c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << c.code;
    EXPECT_THAT(res->body, HasSubstr("\"code\":\"" + c.code + "\""));
  }
  auto res = http_.Get(target.c_str(), good);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr(R"("code":"0")"));
  EXPECT_TRUE(fake_.requests().back().signature_ok);
}

TEST_F(FakeExchangeTest, ServesTheScriptedAccount) {
  fake_.add_instrument("XAAPL-USDT", "0.001", "0.01", "suspend");
  fake_.set_order("77", "XAAPL-USDT", "filled");
  auto res = http_.Get("/api/v5/public/instruments?instType=SPOT&instId=XAAPL-USDT");
  ASSERT_TRUE(res);
  auto body = Json::parse(res->body);
  EXPECT_EQ(body["data"][0]["state"], "suspend");
  EXPECT_EQ(body["data"][0]["lotSz"], "0.001");

  res = http_.Get("/api/v5/public/instruments?instType=SPOT&instId=XMSFT-USDT");
  EXPECT_EQ(Json::parse(res->body)["code"], "51001");

  const std::string order = "/api/v5/trade/order?instId=XAAPL-USDT&ordId=77";
  res = http_.Get(order.c_str(), signed_headers("GET", order, "", kTs));
  EXPECT_EQ(Json::parse(res->body)["data"][0]["state"], "filled");
  const std::string other = "/api/v5/trade/order?instId=XMSFT-USDT&ordId=77";
  res = http_.Get(other.c_str(), signed_headers("GET", other, "", kTs));
  EXPECT_EQ(Json::parse(res->body)["code"], "51603");

  res = http_.Get("/api/v5/unknown");
  EXPECT_EQ(res->status, 404);
}

TEST_F(FakeExchangeTest, FaultsApplyInOrderAndAsOftenAsAsked) {
  int handled = 0;
  fake_.add_route("GET", "/count", false, [&handled](const auto&, auto&) {
    ++handled;
    return okx_data(Json::array());
  });
  fake_.fail_path("/count", Fault::respond(500, "path"), 2);
  fake_.fail_next(Fault::respond(418, "next"));
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(http_.Get("/count")->status);
  EXPECT_EQ(statuses, (std::vector<int>{418, 500, 500, 200}));
  EXPECT_EQ(handled, 1);  // a replaced reply has no effect

  fake_.fail_next(Fault::drop());  // handled, then no reply at all
  EXPECT_FALSE(http_.Get("/count"));
  EXPECT_EQ(handled, 2);
  fake_.clear_faults();
  EXPECT_EQ(http_.Get("/count")->status, 200);
}

TEST_F(FakeExchangeTest, LogsEveryRequestInArrivalOrder) {
  http_.Get("/api/v5/market/books?instId=XAAPL-USDT&sz=1", {{"X-Test", "a b"}});
  http_.Post("/api/v5/trade/order?x=%41", R"({"a":1})", "application/json");
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].seq, 1u);
  EXPECT_EQ(log[0].target, "/api/v5/market/books?instId=XAAPL-USDT&sz=1");
  EXPECT_EQ(log[0].path, "/api/v5/market/books");
  EXPECT_EQ(log[0].param("instId"), "XAAPL-USDT");
  EXPECT_EQ(log[0].header("x-test"), "a b");
  EXPECT_FALSE(log[0].signature_ok);
  EXPECT_EQ(log[1].seq, 2u);
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].target, "/api/v5/trade/order?x=%41");  // as sent, not decoded
  EXPECT_EQ(log[1].param("x"), "A");
  EXPECT_EQ(log[1].body, R"({"a":1})");
  fake_.clear_requests();
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
}  // namespace morvik::testing
