/*
 * Checks request signing, the client's request building and error mapping, and the broker's cap
 * and credentials, all without a network. A scripted transport answers by path and records what it
 * was given in sent, so a test scripts the reply first, makes the call, then inspects the record.
 * A fixed clock makes timestamps, and with them signatures, repeatable, which lets headers be
 * compared as literals. The last tests build a client or broker directly, since they send nothing.
 */
#include "brokers/okx/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "brokers/okx/signing.h"
#include "brokers/okx/testing/manual_rate_limits.h"
#include "brokers/okx/testing/scripted_transport.h"

namespace morvik::brokers::okx {
namespace {

using namespace std::chrono;
using test::FixedClock;
using test::ScriptedTransport;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;

// 2024-03-05T07:08:09.123456Z: the request timestamp keeps milliseconds only.
UtcTime fixed_time() {
  // The signature literals in this file belong to this instant, so a change here means computing
  // them again.
  return sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + microseconds{123456};
}

// These values reappear as literals in the header, signature and log tests; change them together.
ApiCredentials test_credentials() { return {"ak-test-key", "sk-test-secret", "pp-test-pass"}; }

// Expected values computed independently (Python hmac/hashlib/base64).
TEST(SignRequestTest, MatchesIndependentlyComputedSignatures) {
  // For a GET the query is signed as part of the path and the body is empty. The same inputs are
  // used in the fixture tests below, so if only those fail, the fault lies in how the client
  // assembles the request, not in the signing function.
  EXPECT_EQ(sign_request("2024-03-05T07:08:09.123Z", "GET",
                         "/api/v5/trade/order?instId=XAAPL-USDT&ordId=12345", "", "sk-test-secret"),
            "aoX0jY5wwzmr171WH3gSeRs9025sLpsps84d33PR5eA=");
  EXPECT_EQ(
      sign_request("2024-03-05T07:08:09.123Z", "POST", "/api/v5/trade/order",
                   R"({"clOrdId":"mv0123","instId":"XAAPL-USDT","side":"buy"})", "sk-test-secret"),
      "LbGRZ9eUOffJnLi7/3h1MW72pOByeGVvziHgyr49duc=");
}

// The client works with the clock it is given, so clock_ is declared before client_ and is
// destroyed after it.
class SignedRequestTest : public testing::Test {
 protected:
  SignedRequestTest() : clock_(fixed_time()) {
    auto t = std::make_unique<ScriptedTransport>();
    // The pointer is taken before the move, since t is null afterwards. The client owns the
    // transport; transport_ only observes it and would dangle if client_ were replaced.
    transport_ = t.get();
    client_.emplace(std::move(t), clock_, thread_sleeper(), test::unpaced_limiter());
  }
  FixedClock clock_;
  ScriptedTransport* transport_ = nullptr;
  std::optional<OkxClient> client_;
  ApiCredentials creds_ = test_credentials();
};

TEST_F(SignedRequestTest, GetSignsPathAndQueryAndSendsTheFiveHeadersInOrder) {
  // Replies are looked up by path without the query, while sent records the path with it.
  transport_->reply("/api/v5/trade/order", 200, R"({"code":"0","data":[]})");
  // The query is passed without its question mark; the client joins the two parts, and that joined
  // form is both signed and sent.
  auto body = client_->signed_request(HttpMethod::Get, "/api/v5/trade/order",
                                      "instId=XAAPL-USDT&ordId=12345", std::nullopt, creds_);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"({"code":"0","data":[]})");
  ASSERT_EQ(transport_->sent.size(), 1u);
  const TransportRequest& sent = transport_->sent[0];
  EXPECT_EQ(sent.method, HttpMethod::Get);
  EXPECT_EQ(sent.path, "/api/v5/trade/order?instId=XAAPL-USDT&ordId=12345");
  EXPECT_EQ(sent.body, "");
  // ElementsAre also fixes the order, which the POST test relies on when it picks the signature by
  // index.
  EXPECT_THAT(
      sent.headers,
      ElementsAre(Pair("Content-Type", "application/json"), Pair("OK-ACCESS-KEY", "ak-test-key"),
                  Pair("OK-ACCESS-SIGN", "aoX0jY5wwzmr171WH3gSeRs9025sLpsps84d33PR5eA="),
                  Pair("OK-ACCESS-TIMESTAMP", "2024-03-05T07:08:09.123Z"),
                  Pair("OK-ACCESS-PASSPHRASE", "pp-test-pass")));
}

TEST_F(SignedRequestTest, PostSignsTheExactBodyItSends) {
  const std::string body = R"({"clOrdId":"mv0123","instId":"XAAPL-USDT","side":"buy"})";
  transport_->reply("/api/v5/trade/order", 200, "{}");
  ASSERT_TRUE(
      client_->signed_request(HttpMethod::Post, "/api/v5/trade/order", std::nullopt, body, creds_));
  const TransportRequest& sent = transport_->sent.at(0);
  EXPECT_EQ(sent.path, "/api/v5/trade/order");
  // The signature covers the body's exact bytes. Parsing and writing the JSON again could change
  // spacing or key order, and the exchange would then refuse the request.
  EXPECT_EQ(sent.body, body);
  // Index 2 is the signature header in the order checked by the GET test.
  EXPECT_THAT(sent.headers[2],
              Pair("OK-ACCESS-SIGN", "LbGRZ9eUOffJnLi7/3h1MW72pOByeGVvziHgyr49duc="));
}

TEST_F(SignedRequestTest, ReturnsTheBodyOfStatus200WithoutReadingTheEnvelope) {
  // A body that is not JSON still counts as success, so callers of signed_request() must parse and
  // check the envelope themselves, unlike callers of public_get(), which get the data array.
  transport_->reply("/p", 200, "not json at all");
  EXPECT_EQ(client_->signed_request(HttpMethod::Get, "/p", std::nullopt, std::nullopt, creds_),
            "not json at all");
}

TEST_F(SignedRequestTest, TransportFailureBecomesOkxTransport) {
  transport_->fail("/p", "Couldn't connect to server");
  auto r = client_->signed_request(HttpMethod::Get, "/p", std::nullopt, std::nullopt, creds_);
  ASSERT_FALSE(r);
  // The transport's message must arrive unchanged, wrapped in the client's error type.
  EXPECT_EQ(r.error(), OkxError(TransportError::http("Couldn't connect to server")));
}

TEST_F(SignedRequestTest, ControlCharacterInAnyKeyValueIsRefusedBeforeAnyRequest) {
  // field is the Korean name that the message must start with, so the user learns which of the
  // three values to correct.
  struct Case {
    ApiCredentials creds;
    std::string field;
  };
  // A line break inside a header value would let the rest pass as a header of its own, as the
  // first case tries. The secret is never sent but is held to the same rule. \x01 and \x7f show
  // that control characters other than line breaks are refused too.
  Case cases[] = {
      {{"ak\r\nX-Evil: 1", "s", "p"}, "API 키"},
      {{"ak", "s\n", "p"}, "시크릿"},
      {{"ak", "s", "p\x01"}, "패스프레이즈"},
      {{"ak", "s", "p\x7f"}, "패스프레이즈"},
  };
  for (auto& c : cases) {
    auto r = client_->signed_request(HttpMethod::Get, "/p", std::nullopt, std::nullopt, c.creds);
    ASSERT_FALSE(r);
    const auto* t = r.error().get<OkxError::Transport>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->error.message,
              c.field + "에 제어 문자(줄바꿈 등)가 있어 요청을 보내지 않음 — 키를 다시 확인하세요");
  }
  // Checked after the loop, so it covers all the cases: a refusal must come before the transport
  // is touched.
  EXPECT_TRUE(transport_->sent.empty());
}

TEST_F(SignedRequestTest, PublicGetSendsNoHeadersAndNoBody) {
  transport_->reply("/api/v5/market/books", 200, R"({"code":"0","data":[{"a":1}]})");
  // Here the path and query come as one string, and the result is the unwrapped data array, hence
  // size 1.
  auto data = client_->public_get("/api/v5/market/books?instId=XAAPL-USDT&sz=1");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 1u);
  const TransportRequest& sent = transport_->sent.at(0);
  EXPECT_EQ(sent.method, HttpMethod::Get);
  EXPECT_EQ(sent.path, "/api/v5/market/books?instId=XAAPL-USDT&sz=1");
  EXPECT_TRUE(sent.headers.empty());
  EXPECT_TRUE(sent.body.empty());
}

TEST_F(SignedRequestTest, PublicGetReadsNon200AsHttpErrorNeverAsEnvelope) {
  // The body is a well-formed envelope with its own code, yet the 400 must win: the error carries
  // the status and the raw body instead of a decoded code.
  transport_->reply("/p", 400, R"({"code":"51001","msg":"Instrument ID does not exist"})");
  auto data = client_->public_get("/p");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(),
            OkxError::http(400, R"({"code":"51001","msg":"Instrument ID does not exist"})"));
}

TEST_F(SignedRequestTest, DebugEventsNameMethodAndPathButNeverTheKey) {
  // Held in an optional so that capturing can be ended by reset() before the checks, once the text
  // has been copied out.
  std::optional<morvik::test::LogCapture> capture(std::in_place);
  transport_->reply("/api/v5/account/balance", 200, "{}");
  transport_->reply("/api/v5/market/books", 200, R"({"code":"0","data":[]})");
  ASSERT_TRUE(client_->signed_request(HttpMethod::Get, "/api/v5/account/balance", std::nullopt,
                                      std::nullopt, creds_));
  ASSERT_TRUE(client_->public_get("/api/v5/market/books?instId=XAAPL-USDT&sz=1"));
  const std::string logged = capture->text();
  capture.reset();

  const std::string text = logged;
  EXPECT_THAT(text, HasSubstr("[morvik_brokers::okx] [debug] okx 요청 전송 method=GET "
                              "path=/api/v5/account/balance"));
  EXPECT_THAT(text, HasSubstr("[morvik_brokers::okx] [debug] okx 공개 요청 전송 method=GET "
                              "path=/api/v5/market/books?instId=XAAPL-USDT&sz=1"));
  // The secret and passphrase are looked for as well as the key, over the output of both a signed
  // and a public request.
  for (const char* secret : {"ak-test-key", "sk-test-secret", "pp-test-pass"})
    EXPECT_THAT(text, Not(HasSubstr(secret)));
}

TEST(OkxClientTest, StartsWithTheDefaults) {
  OkxClient client(std::make_unique<ScriptedTransport>(), system_clock(), thread_sleeper(),
                   test::unpaced_limiter());
  EXPECT_FALSE(client.last_run_id().has_value());
  EXPECT_EQ(client.pacing().poll_interval, milliseconds(500));
  EXPECT_EQ(client.pacing().order_pause, milliseconds(300));
  EXPECT_EQ(client.pacing().max_polls, 6u);
  EXPECT_TRUE(client.instruments().empty());
  EXPECT_TRUE(client.intents().empty());
  EXPECT_EQ(client.order_requests(), 0u);
  EXPECT_FALSE(client.budget_cap().has_value());
  // Addresses are compared, not values: the client refers to the very clock and sleeper it was
  // given, so they must outlive it.
  EXPECT_EQ(&client.clock(), &system_clock());
  EXPECT_EQ(&client.sleeper(), &thread_sleeper());
}

TEST(OkxBrokerTest, BudgetCapIsKeptOnlyWhenPositive) {
  const auto d = [](const char* t) { return *Decimal::parse_plain(t); };
  // given is the raw amount, kept the cap expected afterwards; nullopt in kept means no cap at
  // all.
  struct Case {
    std::optional<Decimal> given;
    std::optional<Decimal> kept;
  };
  const Case cases[] = {
      {d("1000"), d("1000")},    {d("0.01"), d("0.01")},  {d("0"), std::nullopt},
      {d("0.00"), std::nullopt}, {d("-5"), std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // An earlier cap is replaced in every case.
    OkxBroker broker(std::make_unique<ScriptedTransport>(), test_credentials(), system_clock(),
                     thread_sleeper(), test::unpaced_limiter());
    // The 77 exposes a setter that ignores an empty value: for a given 0 the cap must end up
    // empty, and a leftover 77 would fail the check.
    broker.client.set_budget_cap(*BudgetCap::of(d("77")));
    std::optional<BudgetCap> cap;
    if (c.given) {
      // Zero and negative amounts are refused here, so cap stays empty and the call below clears
      // the old one. With 0.01 the check passes and the amount is kept exactly.
      auto checked = BudgetCap::of(*c.given);
      EXPECT_EQ(checked.has_value(), c.kept.has_value());
      if (checked) {
        cap = *checked;
      } else {
        EXPECT_EQ(checked.error().kind, BudgetCapError::Kind::NotAboveZero);
      }
    }
    broker.client.set_budget_cap(cap);
    const auto& kept = broker.client.budget_cap();
    EXPECT_EQ(kept ? std::optional<Decimal>(kept->usdt()) : std::nullopt, c.kept);
  }
}

TEST(OkxBrokerTest, OwnsTheCredentialsItWasGiven) {
  ApiCredentials creds = test_credentials();
  // The credentials are moved in, so the broker becomes their sole holder and no second copy of
  // the secret stays with the caller.
  OkxBroker broker(std::make_unique<ScriptedTransport>(), std::move(creds), system_clock(),
                   thread_sleeper(), test::unpaced_limiter());
  EXPECT_EQ(broker.credentials.api_key.view(), "ak-test-key");
  EXPECT_EQ(broker.credentials.passphrase.view(), "pp-test-pass");
  EXPECT_TRUE(creds.api_key.empty());  // NOLINT: moved-from values are wiped
  EXPECT_TRUE(creds.secret.empty());   // NOLINT
}

}  // namespace
}  // namespace morvik::brokers::okx
