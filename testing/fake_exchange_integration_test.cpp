// The fake exchange itself, spoken to with a plain HTTP client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/crypto.h"
#include "testing/fake_exchange.h"

namespace morvik::test {
namespace {

using testing::HasSubstr;

class FakeExchangeTest : public testing::Test {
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
  // Counted on the fake's server thread; after a dropped reply only the closed connection orders
  // the count before the test's read, which the memory model does not know.
  std::atomic<int> handled = 0;
  fake_.add_route("GET", "/count", false, [&handled](const auto&, auto&) {
    ++handled;
    return okx_data(Json::array());
  });
  fake_.fail_path("/count", Fault::respond(500, "path"), 2);
  fake_.fail_next(Fault::respond(418, "next"));
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(http_.Get("/count")->status);
  EXPECT_EQ(statuses, (std::vector<int>{418, 500, 500, 200}));
  EXPECT_EQ(handled.load(), 1);  // a replaced reply has no effect

  fake_.fail_next(Fault::drop());  // handled, then no reply at all
  EXPECT_FALSE(http_.Get("/count"));
  EXPECT_EQ(handled.load(), 2);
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

// --- Order intake ---

class FakeOrderTest : public FakeExchangeTest {
 protected:
  FakeOrderTest() {
    fake_.add_instrument("XAAPL-USDT", "0.01", "0.1");
    fake_.set_book("XAAPL-USDT", "99", "101");
    fake_.set_balance("USDT", "1000");
    fake_.set_balance("XAAPL", "5");
  }
  // A signed order; the reply's JSON (status in "status").
  Json place(const std::string& body) {
    auto res =
        http_.Post("/api/v5/trade/order", signed_headers("POST", "/api/v5/trade/order", body, kTs),
                   body, "application/json");
    if (!res) return Json{{"status", 0}};
    Json reply = Json::parse(res->body);
    reply["status"] = res->status;
    return reply;
  }
  Json query(const std::string& query_text) {
    const std::string target = "/api/v5/trade/order?" + query_text;
    auto res = http_.Get(target.c_str(), signed_headers("GET", target, "", kTs));
    return res ? Json::parse(res->body) : Json();
  }
  static std::string order(const std::string& side, const std::string& sz,
                           const std::string& cl_ord_id, const std::string& extra = "") {
    return R"({"clOrdId":")" + cl_ord_id +
           R"(","instId":"XAAPL-USDT","ordType":"market","side":")" + side + R"(","sz":")" + sz +
           R"(","tdMode":"cash")" + extra + "}";
  }
  Decimal dec(const char* t) { return *parse_decimal(t); }
};

TEST_F(FakeOrderTest, TakesAMarketOrderAndMovesTheBalancesAtTheBook) {
  Json buy = place(order("buy", "2.5", "mvbuy01", R"(,"tgtCcy":"base_ccy")"));
  EXPECT_EQ(buy["status"], 200);
  EXPECT_EQ(buy["code"], "0");
  EXPECT_EQ(buy["data"][0]["sCode"], "0");
  EXPECT_EQ(buy["data"][0]["clOrdId"], "mvbuy01");
  const std::string ord_id = buy["data"][0]["ordId"];
  EXPECT_EQ(fake_.holding("XAAPL"), dec("7.5"));
  EXPECT_EQ(fake_.available("USDT"), dec("747.5"));  // at the ask

  Json sell = place(order("sell", "7.5", "mvsell02"));
  EXPECT_EQ(sell["code"], "0");
  EXPECT_EQ(fake_.holding("XAAPL"), dec("0"));
  EXPECT_EQ(fake_.available("USDT"), dec("1490"));  // at the bid

  // Asked for by order id or by client order id alike.
  Json by_id = query("instId=XAAPL-USDT&ordId=" + ord_id);
  EXPECT_EQ(by_id["data"][0]["state"], "filled");
  EXPECT_EQ(by_id["data"][0]["accFillSz"], "2.5");
  EXPECT_EQ(query("instId=XAAPL-USDT&clOrdId=mvbuy01")["data"][0]["ordId"], ord_id);
  EXPECT_EQ(query("instId=XAAPL-USDT&clOrdId=mvnone")["code"], "51603");
  EXPECT_EQ(query("instId=XAAPL-USDT")["code"], "50015");

  // A buy without tgtCcy counts its size in USDT, as the exchange does.
  place(order("buy", "202", "mvquote03"));
  EXPECT_EQ(fake_.holding("XAAPL"), dec("2"));
  ASSERT_EQ(fake_.taken_orders().size(), 3u);
  EXPECT_EQ(fake_.taken_orders()[2].base_sz, dec("2"));
}

TEST_F(FakeOrderTest, TotalEquityIsTheSumOfTheValuedHoldingsUnlessFixedOrLeftOut) {
  auto total = [&]() -> std::optional<std::string> {
    const std::string target = "/api/v5/account/balance";
    auto res = http_.Get(target.c_str(), signed_headers("GET", target, "", kTs));
    if (!res) return "no reply";
    const Json account = Json::parse(res->body)["data"][0];
    if (!account.contains("totalEq")) return std::nullopt;
    return account["totalEq"].get<std::string>();
  };
  // Entries without eqUsd are not valued.
  EXPECT_EQ(total(), "0");
  fake_.set_balance("USDT", "1000", "0", "1000");
  fake_.set_balance("XAAPL", "5", "0", "1900.50");
  fake_.set_balance("XTSLA", "1");
  EXPECT_EQ(total(), "2900.5");
  // An order moves the amounts and their values at the book; the total follows.
  ASSERT_EQ(place(order("sell", "5", "mvsell01"))["code"], "0");
  EXPECT_EQ(fake_.available("USDT"), dec("1495"));
  EXPECT_EQ(total(), "1495");  // USDT at par, no XAAPL left
  fake_.set_total_eq("12.5");
  EXPECT_EQ(total(), "12.5");
  fake_.set_total_eq(std::nullopt);
  EXPECT_EQ(total(), "1495");
  fake_.leave_out_total_eq();
  EXPECT_EQ(total(), std::nullopt);
  fake_.set_total_eq("7");
  EXPECT_EQ(total(), "7");
  fake_.set_total_eq(std::nullopt);
  fake_.leave_out_total_eq(false);
  EXPECT_EQ(total(), "1495");
}

TEST_F(FakeOrderTest, RefusesOrdersWithTheExchangesCodes) {
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string s_code;  // empty: no per-order entry
  };
  const Case cases[] = {
      {"not json", 400, "50002", ""},
      {R"({"instId":"XAAPL-USDT","tdMode":"cash","side":"buy","ordType":"market"})", 400, "50014",
       ""},
      {order("sell", "6", "c1"), 200, "1", "51008"},                             // 5 held
      {order("buy", "10", "c2", R"(,"tgtCcy":"base_ccy")"), 200, "1", "51008"},  // 1010 USDT
      {order("sell", "0.015", "c3"), 200, "1", "51121"},
      {order("sell", "0.05", "c4"), 200, "1", "51020"},
      {order("sell", "-1", "c5"), 200, "1", "51000"},
      {order("sell", "1", "c6", R"(,"tdMode":"cross")"), 200, "1", "51000"},
      {order("short", "1", "c7"), 200, "1", "51000"},
      {order("sell", "1", "bad-id"), 200, "1", "51000"},
      {R"({"instId":"XMSFT-USDT","ordType":"market","side":"sell","sz":"1","tdMode":"cash"})", 200,
       "1", "51001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Json reply = place(c.body);
    EXPECT_EQ(reply["status"], c.status);
    EXPECT_EQ(reply["code"], c.code);
    if (!c.s_code.empty()) {
      EXPECT_EQ(reply["data"][0]["sCode"], c.s_code);
      EXPECT_EQ(reply["data"][0]["ordId"], "");
    }
  }
  EXPECT_TRUE(fake_.taken_orders().empty());
  EXPECT_EQ(fake_.holding("XAAPL"), dec("5"));
  EXPECT_EQ(fake_.available("USDT"), dec("1000"));
}

TEST_F(FakeOrderTest, FillScriptsDecideHowAnOrderEnds) {
  fake_.set_fill_script("XAAPL-USDT", FillScript::after_polls(2));
  const std::string id = place(order("sell", "2", "mvlive01"))["data"][0]["ordId"];
  // Live: the amount is frozen, not gone.
  EXPECT_EQ(fake_.available("XAAPL"), dec("3"));
  EXPECT_EQ(fake_.holding("XAAPL"), dec("5"));
  EXPECT_EQ(place(order("sell", "1", "mvlive01"))["data"][0]["sCode"], "51016");
  std::vector<std::string> states;
  for (int i = 0; i < 4; ++i)
    states.push_back(query("instId=XAAPL-USDT&ordId=" + id)["data"][0]["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"live", "live", "filled", "filled"}));
  EXPECT_EQ(fake_.holding("XAAPL"), dec("3"));
  EXPECT_EQ(fake_.available("USDT"), dec("1198"));

  fake_.set_fill_script("XAAPL-USDT", FillScript::canceled());
  const std::string canceled = place(order("sell", "1", "mvcancel"))["data"][0]["ordId"];
  EXPECT_EQ(query("instId=XAAPL-USDT&ordId=" + canceled)["data"][0]["state"], "canceled");
  EXPECT_EQ(fake_.holding("XAAPL"), dec("3"));

  fake_.set_fill_script("XAAPL-USDT", FillScript::stays_live());
  const std::string live =
      place(order("buy", "1", "mvstay", R"(,"tgtCcy":"base_ccy")"))["data"][0]["ordId"];
  for (int i = 0; i < 10; ++i) query("instId=XAAPL-USDT&ordId=" + live);
  EXPECT_EQ(query("instId=XAAPL-USDT&ordId=" + live)["data"][0]["state"], "live");
  EXPECT_EQ(fake_.available("USDT"), dec("1097"));  // 101 frozen
  EXPECT_EQ(fake_.holding("USDT"), dec("1198"));
}

TEST_F(FakeOrderTest, AWaitingBuySpendsNoMoreThanItFroze) {
  // Buys that stay live, the account spent down to nothing beside them; the book then moves
  // before each fills.
  fake_.set_balance("USDT", "505");
  fake_.set_fill_script("XAAPL-USDT", FillScript::stays_live());
  const std::string up =
      place(order("buy", "3", "mvslowup", R"(,"tgtCcy":"base_ccy")"))["data"][0]["ordId"];
  const std::string down =
      place(order("buy", "2", "mvslowdn", R"(,"tgtCcy":"base_ccy")"))["data"][0]["ordId"];
  ASSERT_EQ(fake_.available("USDT"), dec("0"));  // 303 and 202 frozen

  // Risen: the exchange takes no more than it froze; the balance never goes below zero.
  fake_.set_book("XAAPL-USDT", "119", "121");
  ASSERT_TRUE(fake_.fill_live_order(up));
  EXPECT_EQ(fake_.available("USDT"), dec("0"));
  EXPECT_EQ(fake_.holding("USDT"), dec("202"));
  EXPECT_EQ(fake_.holding("XAAPL"), dec("8"));

  // Fallen: filled at the book, what it froze beyond that available again.
  fake_.set_book("XAAPL-USDT", "89", "91");
  ASSERT_TRUE(fake_.fill_live_order(down));
  EXPECT_EQ(fake_.available("USDT"), dec("20"));
  EXPECT_EQ(fake_.holding("XAAPL"), dec("10"));
  EXPECT_EQ(query("instId=XAAPL-USDT&ordId=" + down)["data"][0]["avgPx"], "91");
}

TEST_F(FakeOrderTest, AnOrderCanBeTakenAndItsReplyDropped) {
  fake_.fail_request("POST", "/api/v5/trade/order", Fault::drop(), 1);
  Json reply = place(order("sell", "1", "mvdrop01"));
  EXPECT_EQ(reply["status"], 0) << "no reply at all";
  ASSERT_EQ(fake_.taken_orders().size(), 1u);
  EXPECT_EQ(fake_.holding("XAAPL"), dec("4"));
  // The fault was for the order alone: the query by client order id is answered.
  EXPECT_EQ(query("instId=XAAPL-USDT&clOrdId=mvdrop01")["data"][0]["state"], "filled");
}

TEST_F(FakeOrderTest, AnswersInProcessExactlyAsOverHttp) {
  const std::string body = order("sell", "1", "mvinproc");
  const std::string ts = kTs;
  auto headers = signed_headers("POST", "/api/v5/trade/order", body, ts);
  std::vector<std::pair<std::string, std::string>> list(headers.begin(), headers.end());
  auto reply = fake_.handle("POST", "/api/v5/trade/order", list, body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Json::parse(reply->body)["data"][0]["sCode"], "0");
  EXPECT_EQ(fake_.holding("XAAPL"), dec("4"));
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].signature_ok);

  auto unsigned_reply = fake_.handle("GET", "/api/v5/account/balance", {}, "");
  EXPECT_EQ(unsigned_reply->status, 401);
  EXPECT_EQ(
      fake_.handle("GET", "/api/v5/public/instruments?instType=SPOT&instId=XAAPL%2DUSDT", {}, "")
          ->status,
      200);
  EXPECT_EQ(fake_.requests().back().param("instId"), "XAAPL-USDT");
  fake_.fail_next(Fault::drop());
  EXPECT_FALSE(fake_.handle("GET", "/api/v5/market/books?instId=XAAPL-USDT", {}, ""));
}

}  // namespace
}  // namespace morvik::test
