// One market order: its body and client order id, how its reply is read and judged, and the
// bounded polling of its fill.

#include "brokers/okx/orders.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brokers/okx/testing/fake_account_fixture.h"

namespace morvik::brokers::okx {
namespace {

using namespace std::chrono_literals;
using morvik::test::Fault;
using morvik::test::FillScript;
using test::dec;
using Kind = IntentOutcome::Kind;

// Seven scheme characters and then 64 hex digits, far more than the 12 the prefix keeps. The first
// 16 digits all differ, so a cut in the wrong place shows in the expected text.
constexpr const char* kRunId =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ClientOrderIdTest, PrefixCounterAndTimeStamp) {
  // The id is cut after "sha256:" is gone: the 12 characters 0 to 9, a and b remain, and "mv"
  // brings the prefix to 14 characters.
  EXPECT_EQ(client_order_id_prefix(kRunId), "mv0123456789ab");
  const std::string id = client_order_id(client_order_id_prefix(kRunId), 3, 4521);
  EXPECT_EQ(id, "mv0123456789ab03004521");
  // 14 for the prefix, 2 for the counter and 6 for the time stamp, as 3 is padded to 03 and 4521
  // to 004521.
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(client_order_id("mvx", 100, 999999), "mvx100999999");  // beyond 99: three digits

  // Later attempts at the same run id within the same second: ids of their own, still letters and
  // digits within 32 (a counter below 1,000, an attempt below 100,000,000).
  const std::string prefix = client_order_id_prefix(kRunId);
  // Attempt 1 adds no suffix, so passing it explicitly gives the same id as leaving it out.
  EXPECT_EQ(client_order_id(prefix, 3, 4521, 1), id);
  EXPECT_EQ(client_order_id(prefix, 3, 4521, 2), "mv0123456789ab03004521r2");
  // Counter 1 with attempt 12 and counter 11 with attempt 2 hold the same digits when run together
  // (112). The fixed place of the time stamp and the "r" keep them apart: 01004521r12 against
  // 11004521r2.
  EXPECT_NE(client_order_id(prefix, 1, 4521, 12), client_order_id(prefix, 11, 4521, 2));
  // The longest id within the documented bounds: 14 + 3 + 6 + 1 for the "r" + 8 = 32 characters,
  // exactly the limit.
  EXPECT_EQ(client_order_id(prefix, 999, 999999, 99'999'999).size(), 32u);

  struct Case {
    const char* run_id;
    const char* prefix;
  };
  // A run id with nothing usable still gives "mv", so such ids differ only by counter, time stamp
  // and attempt. In the second case the twelfth letter is l, and mnop is cut off.
  const Case cases[] = {
      {"sha256:sha256:abc", "mvabc"},                // every leading scheme is removed
      {"ab-cd_ef.gh:ij/kl mnop", "mvabcdefghijkl"},  // others skipped, not counted
      {"sha256:", "mv"},
      {"", "mv"},
      {"SHA256:abc", "mvSHA256abc"},  // the scheme is matched exactly
  };
  for (const auto& c : cases) EXPECT_EQ(client_order_id_prefix(c.run_id), c.prefix) << c.run_id;
  // Reading stops once two characters are kept, so the c is never taken.
  EXPECT_EQ(take_ascii_alnum("a-b-c", 2), "ab");
  // The bytes of the Korean syllable all lie outside the ASCII ranges and are skipped one by one.
  // The text ends before five characters are found, and the result is then shorter, not padded.
  EXPECT_EQ(take_ascii_alnum("한a글b", 5), "ab");
}

TEST(ClientOrderIdTest, TimeStampIsSecondsModuloAMillion) {
  using namespace std::chrono;
  EXPECT_EQ(client_order_time_stamp(test::fixture_time()), 622489u);
  // The fraction of a second is floored away, and the stamp stays a plain number: padding 4521 to
  // six digits is left to client_order_id.
  EXPECT_EQ(client_order_time_stamp(UtcTime{seconds{4521} + milliseconds{999}}), 4521u);
  // In C++ the remainder of -1 is -1, so a million is added and the remainder taken again: -1 +
  // 1,000,000 = 999,999. Without that step the cast to an unsigned type would give a huge number.
  EXPECT_EQ(client_order_time_stamp(UtcTime{seconds{-1}}), 999999u);  // never negative
}

TEST(MarketOrderBodyTest, SortedCompactMembersWithTgtCcyOnlyForBuys) {
  // The whole text is compared, so a change in member order or spacing fails here too. The size
  // loses its trailing zeros, 10.500 becoming 10.5.
  EXPECT_EQ(market_order_body("XAAPL-USDT", "sell", dec("10.500"), "mv0123456789ab01622489"),
            R"({"clOrdId":"mv0123456789ab01622489","instId":"XAAPL-USDT","ordType":"market",)"
            R"("side":"sell","sz":"10.5","tdMode":"cash"})");
  EXPECT_EQ(market_order_body("XAAPL-USDT", "buy", dec("0.0001000"), "id1"),
            R"({"clOrdId":"id1","instId":"XAAPL-USDT","ordType":"market","side":"buy",)"
            R"("sz":"0.0001","tdMode":"cash","tgtCcy":"base_ccy"})");
  // The side is matched exactly, so "Buy" does not count as a buy and gets no tgtCcy.
  EXPECT_THAT(*market_order_body("X", "Buy", dec("1"), "id"),
              testing::Not(testing::HasSubstr("tgtCcy")));
  // The byte 0xff never occurs in UTF-8, so dump() throws. The exception is caught and comes back
  // as a Format error, which callers handle like any other failed placement.
  auto bad = market_order_body("X\xff", "buy", dec("1"), "id");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), testing::HasSubstr("주문 본문 직렬화: "));
}

TEST(OrderReplyTest, ReadsTheOrderIdOrTheRefusal) {
  struct Case {
    const char* body;
    std::expected<std::string, OkxError> expected;
  };
  // A field of the wrong type reads as an empty string. The numeric code 0 is therefore not the
  // "0" of success, and the reply is an error although it carries an order id. A "data" that is no
  // array, or a reply that is no object, counts as having no order entry.
  const Case cases[] = {
      {R"({"code":"0","msg":"","data":[{"ordId":"12345","sCode":"0","sMsg":""}]})", "12345"},
      {R"({"code":"0","data":[{"ordId":"12345","sCode":""}]})", "12345"},
      {R"({"code":"0","data":[{"ordId":"12345"}]})", "12345"},
      // The per-order code wins over the reply's own.
      {R"({"code":"1","msg":"All operations failed","data":[{"ordId":"","sCode":"51008",)"
       R"("sMsg":"Order failed. Insufficient USDT balance in account"}]})",
       std::unexpected(
           OkxError::api("51008", "Order failed. Insufficient USDT balance in account"))},
      {R"({"code":"0","data":[{"sCode":"51121"}]})", std::unexpected(OkxError::api("51121", ""))},
      {R"({"code":"0","data":[]})", std::unexpected(missing_order_data_error())},
      {R"({"code":"0","data":[{"sCode":"0"}]})",
       std::unexpected(OkxError::format("ordId 필드 없음"))},
      {R"({"code":"0","data":[{"ordId":""}]})",
       std::unexpected(OkxError::format("ordId 필드 없음"))},
      {R"({"code":"50011","msg":"Too Many Requests"})",
       std::unexpected(OkxError::api("50011", "Too Many Requests"))},
      {R"({"msg":7,"data":{}})", std::unexpected(OkxError::api("", ""))},
      {R"({"code":0,"data":[{"ordId":"1"}]})", std::unexpected(OkxError::api("", ""))},
      {"[]", std::unexpected(OkxError::api("", ""))},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_order_reply(c.body), c.expected) << c.body;
  // Only the fixed start of the text is checked, since the rest is the JSON parser's own message.
  auto not_json = parse_order_reply("<html>");
  ASSERT_FALSE(not_json);
  EXPECT_THAT(not_json.error().text(), testing::HasSubstr("거래소 응답 형식 오류: JSON 파싱: "));
}

TEST(OrderRefusalTest, OnlyAnAnswerThatSaysNoIsARefusal) {
  struct Case {
    OkxError error;
    bool refused;
  };
  // A 4xx status is enough for a refusal even with a plain-text body, unless the body holds one of
  // the trouble codes in quotes: 429 with "50013" is no refusal, 429 with "50011" is. An API error
  // with an empty code says nothing about the order, so it is not a refusal either.
  const Case cases[] = {
      {OkxError::api("51008", "Insufficient balance"), true},
      {OkxError::api("1", "All operations failed"), true},
      {OkxError::http(400, R"({"code":"50014","msg":"Parameter sz can not be empty."})"), true},
      {OkxError::http(401, R"({"code":"50113","msg":"Invalid Sign"})"), true},
      {OkxError::http(429, "Too Many Requests"), true},
      {OkxError::http(429, R"({"msg":"Too Many Requests","code":"50011"})"), true},
      {OkxError::api("50011", "Too Many Requests"), true},
      {OkxError::api("50014", "Parameter sz can not be empty."), true},
      {OkxError::api("51000", "Parameter clOrdId error"), true},
      {OkxError::api("51016", "Duplicated clOrdId"), true},
      {OkxError::api("51121", "Order quantity must be a multiple of the lot size"), true},
      {OkxError::api("50007", "Account blocked"), true},
      {OkxError::api("50028", "Unable to take the order, please reach out to support center"),
       true},
      {OkxError::http(403, R"({"code":"50120","msg":"API key doesn't have permission"})"), true},
      // The exchange's own trouble, whatever the status: the order may stand.
      {OkxError::api("50001", "Service temporarily unavailable"), false},
      {OkxError::api("50004", "Endpoint request timeout"), false},
      {OkxError::api("50005", "API is offline or unavailable"), false},
      {OkxError::api("50013", "Systems are busy"), false},
      {OkxError::api("50026", "System error"), false},
      {OkxError::api("51149", "Order timed out"), false},
      {OkxError::http(400, R"({"code":"50004","msg":"Endpoint request timeout"})"), false},
      {OkxError::http(410, R"({"code":"50005","msg":"API is offline or unavailable"})"), false},
      {OkxError::http(429, R"({"code":"50013","msg":"Systems are busy"})"), false},
      {OkxError::http(503, R"({"code":"50001","msg":"Service temporarily unavailable"})"), false},
      // The reply was lost or cannot be read: the order may have been taken.
      {OkxError(TransportError::http("Operation timed out after 15000 milliseconds")), false},
      {OkxError::http(500, "Internal Server Error"), false},
      {OkxError::http(503, "Service Unavailable"), false},
      {OkxError::http(204, ""), false},
      {OkxError::format("JSON 파싱: syntax error"), false},
      {missing_order_data_error(), false},
      {OkxError::format("ordId 필드 없음"), false},
      {OkxError::api("", ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_definite_refusal(c.error), c.refused) << c.error.text();
}

TEST(SleepUnlessZeroTest, SleepsOnlyForAPositiveDuration) {
  NoSleeper sleeper;
  sleep_unless_zero(sleeper, 0ms);
  // A zero duration must not reach the sleeper at all, because the polling tests below count its
  // calls.
  EXPECT_EQ(sleeper.calls, 0u);
  sleep_unless_zero(sleeper, 300ms);
  EXPECT_EQ(sleeper.calls, 1u);
  EXPECT_EQ(sleeper.total, 300ms);
}

class PlaceOrderTest : public test::FakeAccountFixture {
 protected:
  // Each test starts with 1000 USDT, 5 AAPL tokens, a lot of 0.01, a minimum of 0.1, a bid of 100
  // and an ask of 101. The amounts expected below follow from these.
  PlaceOrderTest() {
    usdt("1000");
    list("AAPL", "0.01", "0.1", "100", "101");
    hold("AAPL", "5");
  }
  ApiCredentials creds_ = credentials();
};

TEST_F(PlaceOrderTest, SendsTheSignedBodyAndReturnsTheOrderId) {
  auto ord_id =
      client().place_market_order(creds_, "XAAPL-USDT", "buy", dec("1.50"), "mvabc01000001");
  ASSERT_TRUE(ord_id) << ord_id.error().text();
  const auto sent = orders_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].signature_ok);
  EXPECT_EQ(sent[0].target, "/api/v5/trade/order");
  EXPECT_EQ(sent[0].body,
            R"({"clOrdId":"mvabc01000001","instId":"XAAPL-USDT","ordType":"market","side":"buy",)"
            R"("sz":"1.5","tdMode":"cash","tgtCcy":"base_ccy"})");
  // The returned id is the one the exchange assigned, not the client order id that was sent.
  EXPECT_EQ(fake_.taken_orders().at(0).ord_id, *ord_id);
  EXPECT_EQ(held("AAPL"), dec("6.5"));
  EXPECT_EQ(fake_.available("USDT"), dec("848.5"));  // 1.5 at the ask of 101
}

TEST_F(PlaceOrderTest, TheExchangesRefusalsComeBackAsApiErrors) {
  struct Case {
    const char* side;
    const char* size;
    const char* code;
  };
  // Each size is chosen for the code it should bring. 0.05 is a whole number of lots, so only the
  // minimum of 0.1 can refuse it; 0.015 breaks both rules, and the lot is the one reported.
  const Case cases[] = {
      {"sell", "6", "51008"},      // more than the 5 held
      {"buy", "10", "51008"},      // 1010 USDT needed
      {"sell", "0.015", "51121"},  // not a multiple of the lot
      {"sell", "0.05", "51020"},   // below the minimum
  };
  for (const auto& c : cases) {
    auto r = client().place_market_order(creds_, "XAAPL-USDT", c.side, dec(c.size), "mvx");
    ASSERT_FALSE(r) << c.side << " " << c.size;
    const auto* api = r.error().get<OkxError::Api>();
    ASSERT_NE(api, nullptr) << r.error().text();
    EXPECT_EQ(api->code, c.code);
    EXPECT_TRUE(is_definite_refusal(r.error()));
  }
  // The four refusals leave no order and no change in the holding, which is what lets a caller
  // treat a definite refusal as nothing sent.
  EXPECT_TRUE(fake_.taken_orders().empty());
  EXPECT_EQ(held("AAPL"), dec("5"));
}

TEST_F(PlaceOrderTest, ALostReplyIsNoRefusal) {
  // The fault applies to one request: the order is taken, but its reply never arrives.
  fake_.fail_request("POST", "/api/v5/trade/order", Fault::drop(), 1);
  auto r = client().place_market_order(creds_, "XAAPL-USDT", "sell", dec("2"), "mvlost01");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<OkxError::Transport>(), nullptr) << r.error().text();
  EXPECT_FALSE(is_definite_refusal(r.error()));
  // The exchange took it all the same, and knows it by its client order id.
  ASSERT_EQ(fake_.taken_orders().size(), 1u);
  EXPECT_EQ(held("AAPL"), dec("3"));
  // No order id came back, so the client order id is the only handle left for finding out how the
  // order ended.
  EXPECT_EQ(client().order_state_by_client_id(creds_, "XAAPL-USDT", "mvlost01"),
            OrderState::Filled);
}

// The exchange took the order and then answered that it was in trouble, in the reply's code or in
// the order's own: no refusal, and the order is found by its client order id. A refusal of the
// order itself in the same reply shapes stays one (and nothing was taken).
TEST_F(PlaceOrderTest, TroubleOfTheExchangeIsNoRefusalOfTheOrder) {
  // With "data" empty there is no order entry, so the reply's own code decides. The doubled braces
  // are fmt's escape for literal ones.
  auto in_code = [](const char* code, const char* msg) {
    return fmt::format(R"({{"code":"{}","msg":"{}","data":[]}})", code, msg);
  };
  // The outer code "1" alone would count as a refusal, so these replies show that the "sCode" is
  // what gets judged.
  auto in_s_code = [](const char* code, const char* msg) {
    return fmt::format(R"({{"code":"1","msg":"All operations failed","data":[{{"clOrdId":"",)"
                       R"("ordId":"","sCode":"{}","sMsg":"{}"}}]}})",
                       code, msg);
  };
  struct Case {
    const char* name;
    Fault fault;
    bool taken;
  };
  // At 503 the status alone rules out a refusal. 410 is a 4xx status, so there only the quoted
  // "50005" found in the body does.
  const Case cases[] = {
      {"50001", Fault::taken_then(200, in_code("50001", "Service temporarily unavailable")), true},
      {"50013", Fault::taken_then(200, in_code("50013", "Systems are busy")), true},
      {"50026", Fault::taken_then(200, in_code("50026", "System error")), true},
      {"sCode 50013", Fault::taken_then(200, in_s_code("50013", "Systems are busy")), true},
      {"sCode 50026", Fault::taken_then(200, in_s_code("50026", "System error")), true},
      {"50001 at 503", Fault::taken_then(503, in_code("50001", "Service temporarily unavailable")),
       true},
      {"50005 at 410", Fault::taken_then(410, in_code("50005", "API is offline or unavailable")),
       true},
      {"sCode 51008", Fault::respond(200, in_s_code("51008", "Insufficient balance")), false},
  };
  // Seven of the eight cases really sell one token, more than the 5 held at the start would cover.
  hold("AAPL", "10");  // a sell of 1 for each case
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken orders add up over the cases, so each case is measured against the count before it.
    const size_t before = fake_.taken_orders().size();
    fake_.fail_request("POST", "/api/v5/trade/order", c.fault, 1);
    // A fresh id for each case, so that the lookup by client order id cannot find the order of an
    // earlier one.
    const std::string id = "mvbusy" + std::to_string(++n);
    auto r = client().place_market_order(creds_, "XAAPL-USDT", "sell", dec("1"), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(is_definite_refusal(r.error()), !c.taken) << r.error().text();
    EXPECT_EQ(fake_.taken_orders().size(), before + (c.taken ? 1u : 0u));
    if (c.taken) {
      EXPECT_EQ(client().order_state_by_client_id(creds_, "XAAPL-USDT", id), OrderState::Filled);
    }
  }
}

class WaitForFillTest : public PlaceOrderTest {
 protected:
  std::string sell_one() {
    // Static, so the number keeps rising across cases and tests and no client order id repeats.
    static int n = 0;
    auto ord_id = client().place_market_order(creds_, "XAAPL-USDT", "sell", dec("1"),
                                              "mvwait" + std::to_string(++n));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string. After a failure the test goes on with an empty id.
    EXPECT_TRUE(ord_id);
    return ord_id.value_or("");
  }
  // Placing an order uses the same path with POST, so filtering by GET counts the polls alone.
  size_t polls() const { return requests_to("GET", "/api/v5/trade/order").size(); }
};

TEST_F(WaitForFillTest, PollsAtMostMaxPollsWithAPauseBetweenTwo) {
  struct Case {
    FillScript script;
    int failing_polls;
    Kind outcome;
    size_t polls;
  };
  // The limit is six polls. A fill after 5 polls is seen by the sixth, while one after 6 comes too
  // late and is left unconfirmed, not failed. A cancelled order ends the wait at its first poll.
  const Case cases[] = {
      {FillScript::at_once(), 0, Kind::Filled, 1},
      {FillScript::after_polls(2), 0, Kind::Filled, 3},
      {FillScript::after_polls(5), 0, Kind::Filled, 6},
      {FillScript::after_polls(6), 0, Kind::Unconfirmed, 6},
      {FillScript::stays_live(), 0, Kind::Unconfirmed, 6},
      {FillScript::canceled(), 0, Kind::Failed, 1},
      {FillScript::at_once(), 5, Kind::Filled, 6},  // errors are dropped, the sixth reads filled
      {FillScript::at_once(), 6, Kind::Unconfirmed, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "script " << static_cast<int>(c.script.kind) << "/"
                                    << c.script.polls << " failing " << c.failing_polls);
    fake_.set_fill_script("XAAPL-USDT", c.script);
    // Every case sells one token, so the holding is set back to 5 before each.
    hold("AAPL", "5");
    const std::string ord_id = sell_one();
    fake_.clear_requests();
    // Calls and total add up over the life of the sleeper, so it starts afresh for each case,
    // after the order is placed.
    sleeper_ = NoSleeper();
    if (c.failing_polls > 0)
      fake_.fail_request("GET", "/api/v5/trade/order", Fault::respond(500, "down"),
                         c.failing_polls);
    const IntentOutcome outcome = client().wait_for_fill(creds_, "XAAPL-USDT", ord_id);
    // A fault left over here would spoil the polls of the next case.
    fake_.clear_faults();
    EXPECT_EQ(outcome.kind, c.outcome);
    if (c.outcome == Kind::Failed) {
      EXPECT_EQ(outcome.failure, "주문이 취소됨");
    }
    EXPECT_EQ(polls(), c.polls);
    // No pause before the first poll nor after the last.
    EXPECT_EQ(sleeper_.calls, c.polls - 1);
    // Six polls have five pauses between them, 2500 ms in all; a single poll has none.
    EXPECT_EQ(sleeper_.total, (c.polls - 1) * 500ms);
  }
}

TEST_F(WaitForFillTest, ZeroPollsAsksNothing) {
  const std::string ord_id = sell_one();
  fake_.clear_requests();
  // A copy of the current pacing with one field changed, so the pauses keep their values.
  OkxClient::Pacing no_polls = client().pacing();
  no_polls.max_polls = 0;
  client().set_pacing(no_polls);
  // The loop body never runs, and the result is Unconfirmed because nothing is known about the
  // order, although it was placed.
  EXPECT_EQ(client().wait_for_fill(creds_, "XAAPL-USDT", ord_id).kind, Kind::Unconfirmed);
  EXPECT_EQ(fake_.request_count(), 0u);
  // The sleeper is not reset in this test, so the zero also shows that place_market_order does not
  // pause by itself; that is left to pause_before_order.
  EXPECT_EQ(sleeper_.calls, 0u);
}

}  // namespace
}  // namespace morvik::brokers::okx
