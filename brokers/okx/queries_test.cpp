/*
 * Drives OkxClient's read calls, parse_balance and the symbol helpers with canned OKX answers, and
 * checks the value or the exact error that comes back. A QueryTest case scripts an answer for a
 * path on the transport, calls the client, then compares the result and often the last request
 * sent. The balance rules are tested on parse_balance directly, with one client test for the
 * request and its errors. Expected error texts are compared literally, mostly whole, so rewording
 * a message in the client means changing it here too.
 */
#include "brokers/okx/queries.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brokers/okx/client.h"
#include "brokers/okx/symbols.h"
#include "brokers/okx/testing/manual_rate_limits.h"
#include "brokers/okx/testing/scripted_transport.h"

namespace morvik::brokers::okx {
namespace {

using test::ScriptedTransport;
using testing::ElementsAre;

// The result is dereferenced without a check, so pass only text that parse_decimal accepts.
Decimal d(const char* text) { return *parse_decimal(text); }

// Wraps data in the envelope of a successful answer. The argument is inserted as raw JSON, so it
// has to be valid by itself: ok("[]") gives {"code":"0","msg":"","data":[]}. Doubled braces are
// how fmt writes a literal brace.
std::string ok(std::string_view data) {
  return fmt::format(R"({{"code":"0","msg":"","data":{}}})", data);
}

class QueryTest : public testing::Test {
 protected:
  // The raw pointer is taken before the unique_ptr moves into the client. From then on the client
  // owns the transport, so transport_ may be used only while client_ holds its value.
  QueryTest() {
    auto t = std::make_unique<ScriptedTransport>();
    transport_ = t.get();
    client_.emplace(std::move(t), system_clock(), thread_sleeper(), test::unpaced_limiter());
  }
  // Needs at least one request to have been sent, because back() on an empty container is
  // undefined.
  const TransportRequest& last() const { return transport_->sent.back(); }

  ScriptedTransport* transport_ = nullptr;
  std::optional<OkxClient> client_;
  ApiCredentials creds_{"k", "s", "p"};
};

// --- Instrument ---

constexpr const char* kInstruments = "/api/v5/public/instruments";

// The second entry has no lotSz or minSz and would fail if it were parsed, so success also shows
// that reading stops at the first entry. The empty header list marks this as an unsigned public
// request, unlike the account calls further down, which send five headers.
TEST_F(QueryTest, InstrumentIsReadFromTheFirstEntry) {
  transport_->reply(
      kInstruments, 200,
      ok(R"([{"instId":"XAAPL-USDT","lotSz":"0.001","minSz":"0.01",)"
         R"("instCategory":"3","quoteCcy":"USDT","state":"live"},{"instId":"other"}])"));
  auto r = client_->instrument("XAAPL-USDT");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Instrument{"XAAPL-USDT", d("0.001"), d("0.01"), true, true, true}));
  EXPECT_EQ(last().path, "/api/v5/public/instruments?instType=SPOT&instId=XAAPL-USDT");
  EXPECT_TRUE(last().headers.empty());
}

// A flag that is missing, null or of another JSON type reads as false and does not fail the read.
// In the second row instCategory is the number 3 instead of the string "3", which clears
// stock_token and leaves the other two flags alone.
TEST_F(QueryTest, InstrumentFlagsAreExactStringComparisons) {
  struct Case {
    const char* extra;
    bool stock_token, usdt_quoted, live;
  };
  const Case cases[] = {
      {R"("instCategory":"3","quoteCcy":"USDT","state":"live")", true, true, true},
      {R"("instCategory":3,"quoteCcy":"USDT","state":"live")", false, true, true},
      {R"("instCategory":"3","quoteCcy":"usdt","state":"live")", true, false, true},
      {R"("instCategory":"3","quoteCcy":"USDT","state":"LIVE")", true, true, false},
      {R"("instCategory":"1","quoteCcy":"USDC","state":"suspend")", false, false, false},
      {R"("state":null)", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    transport_->reply(
        kInstruments, 200,
        ok(fmt::format(R"([{{"instId":"XAAPL-USDT","lotSz":"1","minSz":"1",{}}}])", c.extra)));
    auto r = client_->instrument("XAAPL-USDT");
    // Two levels are checked: the call succeeded, and the instrument is listed. Only then may
    // (*r)-> be used.
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->stock_token, c.stock_token);
    EXPECT_EQ((*r)->usdt_quoted, c.usdt_quoted);
    EXPECT_EQ((*r)->live, c.live);
  }
}

// Tells "not listed" apart from failure. Code 51001 under status 200 and an empty data list both
// give a successful result holding no instrument, while the same code under status 400 is an Http
// error that keeps the body verbatim.
TEST_F(QueryTest, InstrumentNotListedOrFailing) {
  struct Case {
    uint16_t status;
    std::string body;
    std::optional<BrokerError> error;  // nullopt: not listed
  };
  // Fields are checked in the order instId, lotSz, minSz, so the row with both "abc" and "x"
  // reports lotSz. An empty minSz counts as missing, not as unreadable. The value 1e30 is well
  // formed but lies above 79228162514264337593543950335, the largest amount used in the balance
  // tests, and is refused as unreadable.
  const Case cases[] = {
      {200, R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})", std::nullopt},
      {200, ok("[]"), std::nullopt},
      {400, R"({"code":"51001","msg":"x"})",
       BrokerError(BrokerError::Http{400, R"({"code":"51001","msg":"x"})"})},
      {200, R"({"code":"51000","msg":"Parameter instType error"})",
       BrokerError(BrokerError::Api{"51000", "Parameter instType error"})},
      {200, ok(R"([{"lotSz":"1","minSz":"1"}])"), BrokerError::format("instId 필드 없음")},
      {200, ok(R"(["XAAPL-USDT"])"), BrokerError::format("instId 필드 없음")},
      {200, ok(R"([{"instId":"XAAPL-USDT","lotSz":"abc","minSz":"x"}])"),
       BrokerError::format("lotSz 파싱 불가")},
      {200, ok(R"([{"instId":"XAAPL-USDT","lotSz":"1"}])"), BrokerError::format("minSz 필드 없음")},
      {200, ok(R"([{"instId":"XAAPL-USDT","lotSz":"1","minSz":""}])"),
       BrokerError::format("minSz 필드 없음")},
      {200, ok(R"([{"instId":"XAAPL-USDT","lotSz":"1","minSz":"1e30"}])"),
       BrokerError::format("minSz 파싱 불가")},
      // Rules of another instrument are never used for the one asked for.
      {200, ok(R"([{"instId":"XMSFT-USDT","lotSz":"1","minSz":"1"}])"),
       BrokerError::format("instId 불일치 (요청 XAAPL-USDT, 응답 XMSFT-USDT)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    transport_->reply(kInstruments, c.status, c.body);
    auto r = client_->instrument("XAAPL-USDT");
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  // Kept out of the table because the text after the prefix comes from the JSON parser. Only the
  // error variant and the prefix are compared.
  transport_->reply(kInstruments, 200, "<html>");
  auto r = client_->instrument("XAAPL-USDT");
  ASSERT_FALSE(r);
  // The variant is asserted before the next line dereferences it; a null pointer here means the
  // error is of another kind.
  ASSERT_NE(r.error().get<BrokerError::Format>(), nullptr);
  EXPECT_TRUE(r.error().get<BrokerError::Format>()->text.starts_with("JSON 파싱: "));
}

// An identifier holding "&" or "=" must not turn into extra query parameters. Unencoded,
// "1&ordId=2" would put a second ordId in the query; encoded, it stays one value, "1%26ordId%3D2".
TEST_F(QueryTest, IdentifiersArePercentEncodedInQueries) {
  transport_->reply(kInstruments, 200, ok("[]"));
  transport_->reply("/api/v5/trade/order", 200, ok(R"([{"state":"live"}])"));
  ASSERT_TRUE(client_->instrument("X&instType=SWAP #"));
  EXPECT_EQ(last().path,
            "/api/v5/public/instruments?instType=SPOT&instId=X%26instType%3DSWAP%20%23");
  ASSERT_TRUE(client_->order_state(creds_, "XAAPL-USDT", "1&ordId=2"));
  EXPECT_EQ(last().path, "/api/v5/trade/order?instId=XAAPL-USDT&ordId=1%26ordId%3D2");
}

// --- Order book ---

TEST_F(QueryTest, BestQuotesReadTheFirstLevelOfEachSide) {
  // A row expects either a quote or an error text; error is read only when quote is empty.
  struct Case {
    std::string entry;
    std::optional<Quote> quote;
    const char* error = nullptr;
  };
  // The price is the first element of the first level and must be a string holding a positive
  // decimal. "1e2" reads as 100 and the deeper level "99" is ignored. A zero, negative, numeric,
  // empty or unreadable price, or a side of the wrong shape, gives the same error as an empty
  // side. Bids are checked before asks, so with both empty the bids are named.
  const Case cases[] = {
      {R"({"bids":[["10.5","3","0","1"]],"asks":[["10.6","2","0","1"]]})",
       Quote{d("10.5"), d("10.6")}},
      {R"({"bids":[["1e2","3"],["99","1"]],"asks":[["1.01E2"]]})", Quote{d("100"), d("101")}},
      {R"({"bids":[],"asks":[["10.6"]]})", std::nullopt, "XAAPL-USDT bids 호가 없음"},
      {R"({"bids":[["0"]],"asks":[["10.6"]]})", std::nullopt, "XAAPL-USDT bids 호가 없음"},
      {R"({"bids":[["-1"]],"asks":[["10.6"]]})", std::nullopt, "XAAPL-USDT bids 호가 없음"},
      {R"({"bids":[[]],"asks":[["10.6"]]})", std::nullopt, "XAAPL-USDT bids 호가 없음"},
      {R"({"bids":[[10.5]],"asks":[["10.6"]]})", std::nullopt, "XAAPL-USDT bids 호가 없음"},
      {R"({"bids":["10.5"],"asks":[["10.6"]]})", std::nullopt, "XAAPL-USDT bids 호가 없음"},
      {R"({"bids":[[""]],"asks":[["10.6"]]})", std::nullopt, "XAAPL-USDT bids 호가 없음"},
      {R"({"bids":[["abc"]],"asks":[["10.6"]]})", std::nullopt, "XAAPL-USDT bids 호가 없음"},
      {R"({"bids":{"0":["1"]},"asks":[["10.6"]]})", std::nullopt, "XAAPL-USDT bids 호가 없음"},
      {R"({"asks":[["10.6"]]})", std::nullopt, "XAAPL-USDT bids 호가 없음"},
      {R"({"bids":[["10.5"]],"asks":[]})", std::nullopt, "XAAPL-USDT asks 호가 없음"},
      {R"({"bids":[["10.5"]]})", std::nullopt, "XAAPL-USDT asks 호가 없음"},
      {R"({"bids":[],"asks":[]})", std::nullopt, "XAAPL-USDT bids 호가 없음"},  // bids first
      {R"("not an object")", std::nullopt, "XAAPL-USDT bids 호가 없음"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    transport_->reply("/api/v5/market/books", 200, ok("[" + c.entry + "]"));
    auto r = client_->best_quotes("XAAPL-USDT");
    if (c.quote) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.quote);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), BrokerError::format(c.error));
    }
  }
  // One level per side is requested, which is enough because only the first one is read.
  EXPECT_EQ(last().path, "/api/v5/market/books?instId=XAAPL-USDT&sz=1");
}

// Covers the failures that come before any price is looked at: no book in the data, an API code,
// and a request that got no answer. Code 51001 stays an Api error here, whereas instrument() turns
// it into "not listed".
TEST_F(QueryTest, BestQuotesOfAnEmptyBookOrAFailedRequest) {
  transport_->reply("/api/v5/market/books", 200, ok("[]"));
  EXPECT_EQ(client_->best_quotes("XAAPL-USDT").error(),
            BrokerError::format("books data 비어 있음"));
  transport_->reply("/api/v5/market/books", 200, R"({"code":"51001","msg":"m"})");
  EXPECT_EQ(client_->best_quotes("XAAPL-USDT").error(),
            BrokerError(BrokerError::Api{"51001", "m"}));
  transport_->fail("/api/v5/market/books", "timeout");
  EXPECT_EQ(client_->best_quotes("XAAPL-USDT").error(),
            BrokerError(BrokerError::Transport{TransportError::http("timeout")}));
}

// --- Balance ---

TEST(ParseBalanceTest, ReadsEveryCurrencyByTheFallbackRules) {
  // The entries cover the fallbacks: availEq is preferred, an empty or missing one gives way to
  // availBal, and if both are empty the amount is 0. ETH appears twice, with eqUsd only in the
  // first entry, to show whether the later entry replaces the earlier one or is merged with it.
  auto data = parse_json(R"([{"totalEq":"1234.5","details":[
      {"ccy":"USDT","availEq":"100.5","availBal":"99","frozenBal":"0.5","eqUsd":"101"},
      {"ccy":"XAAPL","availEq":"","availBal":"12.5","frozenBal":""},
      {"ccy":"XMSFT","availBal":"2","frozenBal":"1","eqUsd":""},
      {"ccy":"BTC","availEq":"","availBal":"","eqUsd":"1e2"},
      {"ccy":"ETH","availEq":"1","eqUsd":"5"},
      {"ccy":"ETH","availEq":"2","frozenBal":"1"}
  ]}])");
  ASSERT_TRUE(data);
  // get_ref returns a reference into the parsed document, so data has to outlive the call.
  auto r = parse_balance(data->get_ref<const JsonArray&>());
  ASSERT_TRUE(r) << r.error().text();
  const Balance& b = *r;
  EXPECT_EQ(b.total_eq, d("1234.5"));
  struct Row {
    const char* ccy;
    const char* available;
    const char* holding;
    std::optional<const char*> usd;
  };
  // A holding is the available amount plus the frozen one: 100.5 + 0.5 = 101 for USDT, and 2 + 1 =
  // 3 for XMSFT. For ETH the second entry gives 2 + 1 = 3, and the dollar value 5 of the first
  // entry is gone too.
  const Row rows[] = {
      {"USDT", "100.5", "101", "101"},
      {"XAAPL", "12.5", "12.5", std::nullopt},  // availEq empty: availBal; frozen empty: 0
      {"XMSFT", "2", "3", std::nullopt},
      {"BTC", "0", "0", "100"},
      {"ETH", "2", "3", std::nullopt},  // listed twice: the last entry counts
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ccy);
    EXPECT_EQ(b.available(row.ccy), d(row.available));
    EXPECT_EQ(b.holding(row.ccy), d(row.holding));
    EXPECT_EQ(b.usd_value(row.ccy), row.usd ? std::optional(d(*row.usd)) : std::nullopt);
  }
  // Six entries were given, but ETH is counted once.
  EXPECT_EQ(b.holding_amounts.size(), 5u);
  // A listed currency without a dollar value still has a key here. usd_value() returns nullopt
  // both for it and for an unlisted currency, so the map is what tells them apart. Lookups are
  // case-sensitive: "xaapl" is not found and reads as 0.
  EXPECT_TRUE(b.usd_values.contains("XAAPL"));
  // Currencies that are not listed.
  EXPECT_EQ(b.available("xaapl"), Decimal());
  EXPECT_EQ(b.holding("DOGE"), Decimal());
  EXPECT_EQ(b.usd_value("DOGE"), std::nullopt);
}

// Only a missing or empty amount reads as 0. An amount that is there but cannot be read, or is
// negative, stops the balance: read as 0 it would make a holding on target look empty.
TEST(ParseBalanceTest, AnAmountThatIsPresentButUnreadableIsAFormatError) {
  // On success only the holding is compared, which is the available amount plus the frozen one.
  struct Case {
    const char* entry;
    std::optional<const char*> error;  // nullopt: reads, with this holding of XAAPL
    const char* holding = "0";
  } cases[] = {
      {R"("availEq":5)", "XAAPL availEq 파싱 불가"},
      {R"("availEq":"5","frozenBal":1)", "XAAPL frozenBal 파싱 불가"},
      {R"("availEq":"","availBal":5.5)", "XAAPL availBal 파싱 불가"},
      {R"("availEq":"0.12345678901234567890123456789")", "XAAPL availEq 파싱 불가"},
      {R"("availEq":"79228162514264337593543950336")", "XAAPL availEq 파싱 불가"},
      {R"("availEq":"abc","availBal":"5")", "XAAPL availEq 파싱 불가"},
      {R"("availEq":"5 ")", "XAAPL availEq 파싱 불가"},
      {R"("availEq":null)", "XAAPL availEq 파싱 불가"},
      {R"("availEq":"-0.5")", "XAAPL availEq 음수"},
      {R"("availBal":"-1")", "XAAPL availBal 음수"},
      {R"("availEq":"5","frozenBal":"-1")", "XAAPL frozenBal 음수"},
      // More frozen than the balance holds.
      {R"("availBal":"2","frozenBal":"9","cashBal":"5")",
       "XAAPL frozenBal 9이(가) 잔고 cashBal 5보다 큼"},
      // Read as written: the exponent form, missing and empty members, a negative zero.
      {R"("availEq":"5E-1","frozenBal":"2")", std::nullopt, "2.5"},
      {R"("availEq":"","availBal":"3")", std::nullopt, "3"},
      {R"("availBal":"3","frozenBal":"")", std::nullopt, "3"},
      {R"("frozenBal":"1")", std::nullopt, "1"},
      {R"("availEq":"-0")", std::nullopt, "0"},
      {R"("availBal":"2","frozenBal":"3","cashBal":"5")", std::nullopt, "5"},
      {R"("availBal":"2","frozenBal":"3","cashBal":"")", std::nullopt, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The braces inside c.entry would not matter to fmt, since only the format string is scanned;
    // there they are doubled to give a plain [{"details":[{...}]}].
    auto data = parse_json(fmt::format(R"([{{"details":[{{"ccy":"XAAPL",{}}}]}}])", c.entry));
    ASSERT_TRUE(data);
    auto r = parse_balance(data->get_ref<const JsonArray&>());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), OkxError::format(*c.error));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->holding("XAAPL"), d(c.holding));
    }
  }
}

// An unreadable totalEq only leaves the total unset, while a details entry without a ccy fails the
// whole balance, even after good entries. Details that are missing or not an array read as no
// currencies. In the last row both amounts are readable one by one, but their sum exceeds the
// decimal range, which has to be reported as an error.
TEST(ParseBalanceTest, OptionalAndMalformedParts) {
  struct Case {
    const char* data;
    std::optional<OkxError> error;
    // Both this count and has_total are compared only when the row expects success.
    size_t currencies = 0;
    bool has_total = false;
  };
  const Case cases[] = {
      {"[]", OkxError::format("balance data 비어 있음")},
      {R"([{"totalEq":"","details":[]}])", std::nullopt, 0, false},
      {R"([{"totalEq":"abc"}])", std::nullopt, 0, false},
      {R"([{"totalEq":"5","details":{"ccy":"USDT"}}])", std::nullopt, 0, true},
      {R"([{"details":[{"availBal":"1"}]}])", OkxError::format("ccy 필드 없음")},
      {R"([{"details":[{"ccy":"USDT","availBal":"1"},{"ccy":""}]}])",
       OkxError::format("ccy 필드 없음")},
      {R"([{"details":[{"ccy":"USDT"},"USDT"]}])", OkxError::format("ccy 필드 없음")},
      {R"(["x"])", OkxError::format("balance data 형식 오류")},
      {R"([{"details":[{"ccy":"USDT","availBal":"79228162514264337593543950335",)"
       R"("frozenBal":"79228162514264337593543950335"}]}])",
       OkxError::format("USDT 보유 수량 범위 초과")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto data = parse_json(c.data);
    ASSERT_TRUE(data);
    auto r = parse_balance(data->get_ref<const JsonArray&>());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->holding_amounts.size(), c.currencies);
      EXPECT_EQ(r->total_eq.has_value(), c.has_total);
    }
  }
}

// The five headers show that the request is signed. In the last step the 401 decides the variant:
// the result is an Http error with the raw body, although that body also carries an API code.
TEST_F(QueryTest, BalanceIsASignedGetAndErrorsKeepTheirVariant) {
  transport_->reply("/api/v5/account/balance", 200,
                    ok(R"([{"details":[{"ccy":"USDT","availBal":"7"}]}])"));
  auto r = client_->balance(creds_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->available("USDT"), d("7"));
  EXPECT_EQ(last().path, "/api/v5/account/balance");
  EXPECT_EQ(last().headers.size(), 5u);

  transport_->reply("/api/v5/account/balance", 200, ok("[]"));
  EXPECT_EQ(client_->balance(creds_).error(), BrokerError::format("balance data 비어 있음"));
  transport_->reply("/api/v5/account/balance", 200, R"({"code":"50113","msg":"Invalid Sign"})");
  EXPECT_EQ(client_->balance(creds_).error(),
            BrokerError(BrokerError::Api{"50113", "Invalid Sign"}));
  transport_->reply("/api/v5/account/balance", 401, R"({"code":"50113"})");
  EXPECT_EQ(client_->balance(creds_).error(),
            BrokerError(BrokerError::Http{401, R"({"code":"50113"})"}));
}

// --- Order history ---

TEST_F(QueryTest, OrderHistoryReadsSideAndFillAndRefusesAnAnswerItDidNotAskFor) {
  // Replies are scripted by path alone, without the query; the query is checked separately through
  // last().
  constexpr const char* kHistory = "/api/v5/trade/orders-history";
  transport_->reply(kHistory, 200,
                    ok(R"([{"instType":"SPOT","instId":"XNVDA-USDT","ordId":"9","clOrdId":"ab1",)"
                       R"("side":"buy","accFillSz":"10","state":"filled"},)"
                       R"({"instId":"XNVDA-USDT","ordId":"8","side":"sell","state":"canceled"}])"));
  // The second row lacks clOrdId and accFillSz, which read as an empty string and 0 and do not
  // fail the list.
  auto read = client_->order_history(creds_, "XNVDA-USDT");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->complete);
  EXPECT_THAT(read->orders, ElementsAre(HistoryOrder{"9", "ab1", "buy", d("10")},
                                        HistoryOrder{"8", "", "sell", Decimal()}));
  EXPECT_EQ(last().path, std::string(kHistory) + "?instType=SPOT&instId=XNVDA-USDT&limit=100");

  // One bad row fails the whole call. An order of another instrument is refused, and so is a fill
  // amount that cannot be read, since taking it as 0 would hide a fill.
  const struct {
    const char* data;
    const char* error;
  } bad[] = {
      {R"([{"instId":"XAAPL-USDT","ordId":"9"}])",
       "미체결 주문 목록에 요청하지 않은 상품: XAAPL-USDT (요청 XNVDA-USDT)"},
      {R"([{"instId":"XNVDA-USDT","ordId":"9","accFillSz":"ten"}])",
       "주문 내역의 accFillSz 형식 오류"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.data);
    transport_->reply(kHistory, 200, ok(c.data));
    auto r = client_->order_history(creds_, "XNVDA-USDT");
    ASSERT_FALSE(r);
    // Searches for the expected part, so text around it in the message does not matter.
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

// --- Account configuration ---

TEST_F(QueryTest, AccountConfigurationIdentityAndPermissions) {
  // An expected config means success; otherwise error holds the text of the Format variant.
  struct Case {
    const char* entry;
    std::optional<AccountConfig> config;
    const char* error = nullptr;
  };
  // The identity is acctId, or uid when acctId is missing or empty. Permissions are split at
  // commas, trimmed of spaces and tabs, and empty pieces are dropped: "  read_only , trade ,,"
  // gives two. An empty perm counts as a missing field, while "," is present but leaves nothing
  // after the split, so the messages differ.
  const Case cases[] = {
      {R"({"acctId":"A1","uid":"U1","type":"1","perm":"read_only,trade"})",
       AccountConfig{"A1", "1", {"read_only", "trade"}}},
      {R"({"uid":"U1","type":"1","perm":"trade"})", AccountConfig{"U1", "1", {"trade"}}},
      {R"({"acctId":"","uid":"U1","type":"1","perm":"trade"})",
       AccountConfig{"U1", "1", {"trade"}}},
      {R"({"acctId":"A1","type":"2","perm":"  read_only , trade ,,"})",
       AccountConfig{"A1", "2", {"read_only", "trade"}}},
      {R"({"type":"1","perm":"trade"})", std::nullopt, "acctId 필드 없음"},
      {R"({"acctId":7,"uid":"","type":"1","perm":"trade"})", std::nullopt, "acctId 필드 없음"},
      {R"({"acctId":"A1","perm":"trade"})", std::nullopt, "type 필드 없음"},
      {R"({"acctId":"A1","type":"1"})", std::nullopt, "perm 필드 없음"},
      {R"({"acctId":"A1","type":"1","perm":""})", std::nullopt, "perm 필드 없음"},
      {R"({"acctId":"A1","type":"1","perm":","})", std::nullopt, "perm 비어 있음"},
      {R"({"acctId":"A1","type":"1","perm":" , ,\t"})", std::nullopt, "perm 비어 있음"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    transport_->reply("/api/v5/account/config", 200, ok(fmt::format("[{}]", c.entry)));
    auto r = client_->account_config(creds_);
    if (c.config) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.config);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), KeyRegistrationError(KeyRegistrationError::Format{c.error}));
    }
  }
  EXPECT_EQ(last().path, "/api/v5/account/config");
}

// Registration has an error type of its own. Each failure must arrive in the matching variant with
// its code, status or text unchanged, so that a caller can still tell a refused key from a failed
// connection.
TEST_F(QueryTest, AccountConfigurationErrorsBecomeRegistrationErrors) {
  transport_->reply("/api/v5/account/config", 200, ok("[]"));
  EXPECT_EQ(client_->account_config(creds_).error(),
            KeyRegistrationError(KeyRegistrationError::Format{"account/config data 비어 있음"}));
  transport_->reply("/api/v5/account/config", 200,
                    R"({"code":"50111","msg":"Invalid OK-ACCESS-KEY"})");
  EXPECT_EQ(client_->account_config(creds_).error(),
            KeyRegistrationError(KeyRegistrationError::Api{"50111", "Invalid OK-ACCESS-KEY"}));
  transport_->reply("/api/v5/account/config", 401, "denied");
  EXPECT_EQ(client_->account_config(creds_).error(),
            KeyRegistrationError(KeyRegistrationError::Http{401, "denied"}));
  transport_->fail("/api/v5/account/config", "refused");
  EXPECT_EQ(client_->account_config(creds_).error(),
            KeyRegistrationError(KeyRegistrationError::Transport{TransportError::http("refused")}));
}

// --- Order state ---

TEST_F(QueryTest, OrderStatesMapExactly) {
  // Exactly one of state and error is set in each row.
  struct Case {
    std::string data;
    std::optional<OrderState> state;
    std::optional<BrokerError> error;
  };
  // Matching is case-sensitive, so "Filled" is unknown. An unknown state or an empty data list
  // gives a fill_readback error, not a guess at Pending or Canceled. An entry without a readable
  // state gives a format error instead. A partially filled order is still Pending.
  const Case cases[] = {
      {R"([{"state":"filled"}])", OrderState::Filled},
      {R"([{"state":"live"}])", OrderState::Pending},
      {R"([{"state":"partially_filled"}])", OrderState::Pending},
      {R"([{"state":"canceled"}])", OrderState::Canceled},
      {R"([{"state":"mmp_canceled"}])", OrderState::Canceled},
      {R"([{"state":"Filled"}])", std::nullopt,
       BrokerError::fill_readback("알 수 없는 주문 상태: Filled")},
      {R"([{"state":"expired"}])", std::nullopt,
       BrokerError::fill_readback("알 수 없는 주문 상태: expired")},
      {"[]", std::nullopt, BrokerError::fill_readback("order data 비어 있음")},
      {R"([{"state":""}])", std::nullopt, BrokerError::format("state 필드 없음")},
      {R"([{"ordId":"1"}])", std::nullopt, BrokerError::format("state 필드 없음")},
      {R"([["filled"]])", std::nullopt, BrokerError::format("state 필드 없음")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    transport_->reply("/api/v5/trade/order", 200, ok(c.data));
    auto r = client_->order_state(creds_, "XAAPL-USDT", "12345");
    if (c.state) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.state);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  EXPECT_EQ(last().path, "/api/v5/trade/order?instId=XAAPL-USDT&ordId=12345");
  EXPECT_EQ(last().headers.size(), 5u);
  transport_->reply("/api/v5/trade/order", 200, R"({"code":"51603","msg":"Order does not exist"})");
  EXPECT_EQ(client_->order_state(creds_, "XAAPL-USDT", "1").error(),
            BrokerError(BrokerError::Api{"51603", "Order does not exist"}));
}

// What the client remembers of the orders it asked about: a fill, once seen, whichever id it was
// asked by; a cancelled order counts by its accumulated fill.
TEST_F(QueryTest, AFillSeenInAnOrderStateIsRemembered) {
  // Either the state or the amount can prove a fill: "filled" counts without accFillSz, while
  // "canceled" counts only with an amount above 0.
  const struct {
    const char* data;
    bool fill;
  } cases[] = {
      {R"([{"state":"live","accFillSz":"0"}])", false},
      {R"([{"state":"canceled","accFillSz":"0"}])", false},
      {R"([{"state":"canceled"}])", false},
      {R"([{"state":"partially_filled","accFillSz":"3"}])", true},
      {R"([{"state":"canceled","accFillSz":"3"}])", true},
      {R"([{"state":"filled"}])", true},
  };
  // The client is shared by the rows, and a remembered fill stays, so each row asks with an id of
  // its own, from "1" to "6".
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string id = std::to_string(++n);
    transport_->reply("/api/v5/trade/order", 200, ok(c.data));
    ASSERT_TRUE(client_->order_state(creds_, "XAAPL-USDT", id));
    EXPECT_EQ(client_->fill_seen(id), c.fill);
  }
  // The order is asked for by its client id and the answer names both ids, so the fill must be
  // found under either one. There is no accFillSz here: the state partially_filled is enough. The
  // unrelated id "78" must stay unknown.
  transport_->reply("/api/v5/trade/order", 200,
                    ok(R"([{"state":"partially_filled","ordId":"77","clOrdId":"mvab01000001"}])"));
  ASSERT_TRUE(client_->order_state_by_client_id(creds_, "XAAPL-USDT", "mvab01000001"));
  EXPECT_TRUE(client_->fill_seen("mvab01000001"));
  EXPECT_TRUE(client_->fill_seen("77"));
  EXPECT_FALSE(client_->fill_seen("78"));
}

TEST(MissingOrderDataTest, IsAFormatError) {
  EXPECT_EQ(missing_order_data_error(), OkxError::format("주문 응답 data 없음"));
}

// --- Symbols ---

TEST(SymbolTest, SupportedSymbolsAndTheirIdentifiers) {
  // A symbol is 1 to 16 characters, capital letters A to Z and digits. The 16-letter entry is the
  // longest accepted; the 17-letter one below is refused, as are trailing spaces and newlines.
  for (const char* s : {"AAPL", "7203", "A", "ABCDEFGHIJKLMNOP", "BRK1"})
    EXPECT_TRUE(is_supported_symbol(s)) << s;
  for (const char* s : {"", "aapl", "BRK.B", "BRK-B", "ABCDEFGHIJKLMNOPQ", "AAPL ", "ÄPL", "A\n"})
    EXPECT_FALSE(is_supported_symbol(s)) << s;
  // The currency is "X" plus the symbol, and the instrument id appends "-USDT" to that, so a
  // numeric symbol works the same way.
  EXPECT_EQ(stock_token_ccy("AAPL"), "XAAPL");
  EXPECT_EQ(stock_token_inst_id("AAPL"), "XAAPL-USDT");
  EXPECT_EQ(stock_token_inst_id("7203"), "X7203-USDT");
}

}  // namespace
}  // namespace morvik::brokers::okx
