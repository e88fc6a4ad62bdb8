// The client over real HTTP against the loopback fake exchange.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "brokers/okx/client.h"
#include "brokers/okx/testing/fake_exchange_credentials.h"
#include "brokers/okx/testing/manual_rate_limits.h"
#include "testing/fake_exchange.h"

namespace morvik::brokers::okx {
namespace {

using namespace std::chrono_literals;
using morvik::test::FakeExchange;
using morvik::test::Fault;
using testing::HasSubstr;

// Dereferences the parse result without a check, so text must be a valid decimal literal, as it is
// at each call in this file.
Decimal d(const char* text) { return *parse_decimal(text); }

// n counts copies of piece, not characters or bytes: the two-character "점검" with n = 150 gives 300
// characters, which is 900 bytes in UTF-8. With n = 0 the result is empty.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Gives each test its own fake exchange, rate limits and client, so scripted faults and the
// request log never carry over. Member order matters: fake_ comes first because the initializer of
// creds_ reads it, and because members are destroyed in reverse, which ends the client before the
// server it talks to.
class ClientOverLoopbackTest : public testing::Test {
 protected:
  ClientOverLoopbackTest() {
    // The 300 ms is the client's time-out. It bounds how long the time-out test has to wait, and a
    // test that needs longer must build its own client.
    auto transport = OkxHttpTransport::create(fake_.base_url(), 300ms);
    EXPECT_TRUE(transport.has_value());
    client_.emplace(std::move(*transport), system_clock(), thread_sleeper(), limits_.limiter());
    limits_.attach(fake_);
  }
  ApiCredentials good_credentials() const { return test::fake_exchange_credentials(fake_); }

  FakeExchange fake_;
  test::ManualRateLimits limits_;
  std::optional<OkxClient> client_;
  ApiCredentials creds_ = good_credentials();
};

// Calls six client queries in a fixed order, then checks the fake's log against that order: two
// instrument lookups, the book, the balance, the account configuration and the order. A log of
// exactly six shows that each call costs one request.
TEST_F(ClientOverLoopbackTest, EveryQueryReachesTheExchangeAndIsRead) {
  fake_.add_instrument("XAAPL-USDT", "0.001", "0.01");
  fake_.set_book("XAAPL-USDT", "189.5", "189.7");
  fake_.set_balance("USDT", "1000.5", "0", "1000.4");
  // 1.5 is the available part and 0.5 the rest, so holding() below must give their sum, 2, while
  // available() reports the first figure alone, as checked for USDT.
  fake_.set_balance("XAAPL", "1.5", "0.5", "379");
  fake_.set_total_eq("1379.4");
  fake_.set_account_config(
      Json{{"acctId", "A-77"}, {"uid", "U-1"}, {"type", "1"}, {"perm", "read_only,trade"}});
  // A partly filled order can still trade, so order_state() below is expected to report it as
  // Pending.
  fake_.set_order("12345", "XAAPL-USDT", "partially_filled");

  auto instrument = client_->instrument("XAAPL-USDT");
  ASSERT_TRUE(instrument) << instrument.error().text();
  EXPECT_EQ(*instrument, (Instrument{"XAAPL-USDT", d("0.001"), d("0.01"), true, true, true}));
  // There are two layers here: the call itself succeeds, and the optional inside it is empty. A
  // caller can so tell an instrument that does not exist from a request that failed.
  auto unlisted = client_->instrument("XMSFT-USDT");  // 51001
  ASSERT_TRUE(unlisted);
  EXPECT_FALSE(unlisted->has_value());
  EXPECT_EQ(client_->best_quotes("XAAPL-USDT"), (Quote{d("189.5"), d("189.7")}));

  auto balance = client_->balance(creds_);
  ASSERT_TRUE(balance) << balance.error().text();
  EXPECT_EQ(balance->available("USDT"), d("1000.5"));
  EXPECT_EQ(balance->holding("XAAPL"), d("2"));
  EXPECT_EQ(balance->usd_value("XAAPL"), d("379"));
  EXPECT_EQ(balance->total_eq, d("1379.4"));

  auto config = client_->account_config(creds_);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(*config, (AccountConfig{"A-77", "1", {"read_only", "trade"}}));
  EXPECT_EQ(client_->order_state(creds_, "XAAPL-USDT", "12345"), OrderState::Pending);

  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 6u);
  for (const auto& r : log) {
    // The log mixes public and signed requests, so the expectation follows from the path. The
    // first three entries are public and must carry no key, no valid signature and no content
    // type; the last three must carry all of them. The comparison uses path, which has no query,
    // where target keeps it.
    const bool is_private =
        r.path.starts_with("/api/v5/account") || r.path == "/api/v5/trade/order";
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.signature_ok, is_private);
    EXPECT_EQ(r.header("OK-ACCESS-KEY").has_value(), is_private);
    EXPECT_EQ(r.header("Content-Type").has_value(), is_private);
  }
  // Index 5 is the order query, the last call made; the size assertion above guards the access.
  EXPECT_EQ(log[5].target, "/api/v5/trade/order?instId=XAAPL-USDT&ordId=12345");
}

TEST_F(ClientOverLoopbackTest, AWrongSecretIsRejectedByTheExchange) {
  // Key and passphrase are the ones the fake knows, so only the signature can make it refuse the
  // request.
  ApiCredentials wrong{fake_.credentials().api_key, "not-the-secret",
                       fake_.credentials().passphrase};
  auto r = client_->balance(wrong);
  ASSERT_FALSE(r);
  // The status decides the kind of error: a 401 becomes Http with the exchange's JSON left as raw
  // text in body, which is why the code is searched for as a substring.
  const auto* http = r.error().get<BrokerError::Http>();
  ASSERT_NE(http, nullptr) << r.error().text();
  EXPECT_EQ(http->status, 401);
  EXPECT_THAT(http->body, HasSubstr(R"("code":"50113")"));
  EXPECT_THAT(http->body, HasSubstr("Invalid Sign"));
  EXPECT_FALSE(fake_.requests().at(0).signature_ok);
}

TEST_F(ClientOverLoopbackTest, ATimeOutIsATransportError) {
  // The 10 s wait is far beyond the client's 300 ms, so the client gives up first.
  fake_.fail_next(Fault::wait(10s));  // cut short when the fake stops
  auto r = client_->balance(creds_);
  ASSERT_FALSE(r);
  const auto* t = r.error().get<BrokerError::Transport>();
  ASSERT_NE(t, nullptr) << r.error().text();
  // The full text puts the Korean prefixes in front, while t->error.message holds the transport's
  // own wording.
  EXPECT_THAT(r.error().text(), HasSubstr("브로커 전송 오류: HTTP 전송 실패: "));
  EXPECT_THAT(t->error.message, HasSubstr("timed out"));
}

TEST_F(ClientOverLoopbackTest, ANon200ReplyKeepsTheFirst200CharactersOfItsBody) {
  fake_.fail_next(Fault::respond(503, repeat("점검", 150)));  // 300 Korean characters
  auto r = client_->balance(creds_);
  ASSERT_FALSE(r);
  // The cut counts characters, not bytes: 200 of the 300 characters are 100 copies of the piece. A
  // cut at 200 bytes would keep 66 whole characters (198 bytes) and split the next one, leaving
  // invalid UTF-8.
  EXPECT_EQ(r.error(), BrokerError(BrokerError::Http{503, repeat("점검", 100)}));

  // 204 is a success in HTTP terms, but the client accepts only 200 here, and an empty body stays
  // empty in the error.
  fake_.fail_next(Fault::respond(204, ""));
  EXPECT_EQ(client_->best_quotes("XAAPL-USDT").error(), BrokerError(BrokerError::Http{204, ""}));
}

TEST_F(ClientOverLoopbackTest, IpNotAllowedReachesTheUserInsideTheHttpError) {
  fake_.fail_path("/api/v5/account/balance", Fault::ip_not_allowed());
  auto r = client_->balance(creds_);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().get<BrokerError::Http>(), nullptr);
  EXPECT_THAT(r.error().text(), HasSubstr("브로커 HTTP 오류 401: "));
  EXPECT_THAT(r.error().text(), HasSubstr("50110"));

  // The same fault on the configuration path comes back with a different prefix, so the two calls
  // word their errors separately. Both must still show the exchange's code to the user.
  fake_.fail_path("/api/v5/account/config", Fault::ip_not_allowed());
  auto config = client_->account_config(creds_);
  ASSERT_FALSE(config);
  EXPECT_THAT(config.error().text(), HasSubstr("거래소 응답 HTTP 401: "));
  EXPECT_THAT(config.error().text(), HasSubstr("50110"));
}

TEST_F(ClientOverLoopbackTest, ADroppedConnectionIsATransportError) {
  fake_.set_balance("USDT", "5");
  fake_.fail_next(Fault::drop());
  auto r = client_->balance(creds_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<BrokerError::Transport>(), nullptr) << r.error().text();
  // One request after the failure means that the client did not retry by itself.
  EXPECT_EQ(fake_.request_count(), 1u);
  // The client recovers on the next request.
  EXPECT_TRUE(client_->balance(creds_));
}

TEST_F(ClientOverLoopbackTest, APostWhoseReplyIsLostIsNeverSentAgain) {
  // Counted on the fake's server thread; the dropped connection orders the count before the
  // client's error for the kernel, not for the memory model.
  std::atomic<int> accepted = 0;
  // The handler runs only for requests that reach the order route, so the counter tells how many
  // orders the exchange would have taken, whatever the client believes.
  fake_.add_route("POST", "/api/v5/trade/order", true, [&accepted](const auto&, auto&) {
    ++accepted;
    return morvik::test::okx_data(Json::array({Json{{"ordId", "1"}, {"sCode", "0"}}}));
  });
  fake_.set_balance("USDT", "5");
  // Reuse matters because an HTTP library may silently resend a request when a kept-open
  // connection closes before any reply. For an order that would mean buying or selling twice.
  ASSERT_TRUE(client_->balance(creds_));  // a connection is now open for reuse
  ASSERT_TRUE(client_->signed_request(HttpMethod::Post, "/api/v5/trade/order", std::nullopt,
                                      R"({"instId":"XAAPL-USDT"})", creds_));
  fake_.fail_next(Fault::drop());  // accepted, then the connection closes without a reply
  auto r = client_->signed_request(HttpMethod::Post, "/api/v5/trade/order", std::nullopt,
                                   R"({"instId":"XAAPL-USDT"})", creds_);
  ASSERT_FALSE(r) << "a lost reply must not turn into a success";
  EXPECT_NE(r.error().get<OkxError::Transport>(), nullptr) << r.error().text();
  // One order was answered and one lost its reply, which makes 2; a hidden resend would make 3.
  // The request count below adds the balance query.
  EXPECT_EQ(accepted.load(), 2);
  EXPECT_EQ(fake_.request_count(), 3u);
  for (const auto& seen : fake_.requests()) EXPECT_TRUE(seen.signature_ok) << seen.target;
}

TEST_F(ClientOverLoopbackTest, MalformedRepliesAreFormatErrors) {
  fake_.fail_next(Fault::non_json());
  auto r = client_->balance(creds_);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().get<BrokerError::Format>(), nullptr);
  EXPECT_THAT(r.error().text(), HasSubstr("브로커 응답 형식 오류: JSON 파싱: "));

  // The JSON is valid and the envelope reports success, but ccy is a number. A field of the wrong
  // type is reported just like a missing one.
  fake_.fail_next(Fault::respond(200, R"({"code":"0","data":[{"details":[{"ccy":5}]}]})"));
  EXPECT_EQ(client_->balance(creds_).error(), BrokerError::format("ccy 필드 없음"));
}

// A body past the cap cannot be read: a 200 is a transport error, any other status keeps its own
// error with the start of the body (where the exchange puts its code).
TEST_F(ClientOverLoopbackTest, AReplyPastTheBodyCapIsReadByItsStatus) {
  // Megabytes of reply take longer than the fixture's short time-out on a busy machine.
  auto transport = OkxHttpTransport::create(fake_.base_url(), 10s);
  ASSERT_TRUE(transport.has_value());
  client_.emplace(std::move(*transport), system_clock(), thread_sleeper(), limits_.limiter());
  // JSON allows trailing spaces, so both bodies would still parse if read whole. Only their size,
  // 5 MiB over the short prefix, can cause the errors below.
  const std::string tail(5 * 1024 * 1024, ' ');
  fake_.fail_next(Fault::respond(200, R"({"code":"0","data":[]})" + tail));
  auto r = client_->balance(creds_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<BrokerError::Transport>(), nullptr) << r.error().text();

  // The code sits within the first few dozen characters, so it survives the cut to 200 that the
  // error text applies.
  const std::string not_allowed = R"({"msg":"IP not allowed","code":"50110"})";
  fake_.fail_next(Fault::respond(401, not_allowed + tail));
  r = client_->balance(creds_);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().get<BrokerError::Http>(), nullptr) << r.error().text();
  EXPECT_EQ(r.error().get<BrokerError::Http>()->status, 401);
  EXPECT_THAT(r.error().text(), HasSubstr("50110"));
}

// Drives the transport alone, without client or credentials. The 202 comes back as an ordinary
// response: the transport passes the status on, and turning anything but 200 into an error is left
// to the client.
TEST(TransportOverLoopbackTest, SendsMethodPathHeadersAndBody) {
  FakeExchange fake;
  fake.add_route("POST", "/echo", false, [](const auto&, auto&) {
    return morvik::test::FakeReply{202, "accepted"};
  });
  auto transport = OkxHttpTransport::create(fake.base_url(), 2s);
  ASSERT_TRUE(transport);
  auto r = transport->send(TransportRequest{
      .method = HttpMethod::Post, .path = "/echo?a=1", .headers = {{"X-One", "1"}}, .body = "{}"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "accepted");
  const auto seen = fake.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  // The query stays in the target although the route was registered as plain /echo.
  EXPECT_EQ(seen.target, "/echo?a=1");
  EXPECT_EQ(seen.header("X-One"), "1");
  EXPECT_EQ(seen.body, "{}");
}

TEST(TransportOverLoopbackTest, ANothingListeningIsATransportError) {
  std::string url;
  {
    // The inner scope ends the fake after its address is copied, which leaves a URL whose port no
    // longer has a listener.
    FakeExchange fake;
    url = fake.base_url();
  }
  auto transport = OkxHttpTransport::create(url, 2s);
  // Creation succeeds with nobody listening, so a dead exchange shows up only when a request is
  // sent.
  ASSERT_TRUE(transport);
  auto r = transport->send(TransportRequest{.path = "/api/v5/account/balance"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
}  // namespace morvik::brokers::okx
