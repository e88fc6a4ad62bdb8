/*
 * Runs the signal client over HTTP against a fake server living in the same process, and checks
 * both what the caller gets back and what the server saw. The fixture builds clients from the
 * server's current tokens, so a test usually sets the server up first, then makes a client,
 * fetches, and reads the server's request log. Successful refreshes reach the fixture through a
 * callback, which lets tests compare the pair handed on with the pair the server now holds. Error
 * texts are compared word for word wherever the client alone decides them, so changing a message
 * or a parser position breaks these tests.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "app/core/signal_client.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/testing/log_capture.h"
#include "testing/fake_signal_server.h"

namespace morvik::core {
namespace {

using morvik::test::artifact_envelope;
using morvik::test::artifact_payload;
using morvik::test::ArtifactSpec;
using morvik::test::FakeSignalServer;
using morvik::test::SignalReply;

// The pairs handed to the refresh callback.
struct Refreshes {
  // Access token first, refresh token second, in the order the refreshes succeeded.
  std::vector<std::pair<std::string, std::string>> pairs;
};

// The refresh callback captures this fixture, so a client made by refreshing_client() must not
// outlive the test that made it.
class SignalClientTest : public testing::Test {
 protected:
  // An empty base_url stands for the fake server's own address. The access token is copied from
  // the server at this moment; a later rotation on the server does not reach a client already
  // built.
  SignalClient client(std::string base_url = "") {
    auto c = SignalClient::create(base_url.empty() ? server.url() : base_url,
                                  SecretString(server.access_token()));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  SignalClient refreshing_client() {
    // The refresher has its own base URL, given here with a trailing "/". The refresh test finds
    // its request at exactly "/oauth/token", so that slash must not be doubled.
    return client().with_refresher(TokenRefresher(
        server.url() + "/", SecretString(server.refresh_token()), [this](const TokenPair& p) {
          refreshes.pairs.emplace_back(p.access_token.str(), p.refresh_token.str());
        }));
  }

  FakeSignalServer server;
  Refreshes refreshes;
};

TEST_F(SignalClientTest, FetchesTheSignedArtifactWithTheBearerToken) {
  const std::string payload = artifact_payload({});
  server.set_artifact("composite_equal_k10", payload);
  // Every trailing "/" of the base URL is dropped.
  SignalClient c = client(server.url() + "/api//");
  EXPECT_EQ(c.base_url(), server.url() + "/api");
  // No strategy has been set yet, so this is the default id. Other tests store their artifact
  // under it without calling set_strategy.
  EXPECT_EQ(c.strategy_id(), "composite_equal_k10");
  server.script_reply("/api/v1/artifact/latest",
                      SignalReply{200, artifact_envelope(payload, server.signer().sign(payload))});
  auto r = c.fetch_artifact_payload();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->payload, payload);
  // The payload is signed a second time here, so the comparison relies on the signer giving the
  // same bytes for the same payload.
  EXPECT_EQ((*r)->signature, server.signer().sign(payload));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/artifact/latest?strategy_id=composite_equal_k10");
  EXPECT_EQ(reqs[0].authorization, "Bearer " + server.access_token());

  // And the same without a path in the base URL.
  SignalClient plain = client(server.url() + "/");
  plain.set_strategy("value_tilt_k10");
  server.set_artifact("value_tilt_k10", payload);
  r = plain.fetch_artifact_payload();
  // Both levels matter: the outer result says the call succeeded, the inner optional says an
  // artifact was there.
  ASSERT_TRUE(r && r->has_value());
  // The request log is shared by both clients, so the latest request is the one from the client
  // without a path prefix.
  EXPECT_EQ(server.requests().back().target, "/v1/artifact/latest?strategy_id=value_tilt_k10");
}

// Nothing is stored on the server, so both fetches succeed with an empty optional. The client has
// a refresher on purpose: without one, the zero token requests at the end would prove nothing.
TEST_F(SignalClientTest, NotFoundIsAbsentWithoutRefresh) {
  SignalClient c = refreshing_client();
  auto artifact = c.fetch_artifact_payload();
  ASSERT_TRUE(artifact);
  EXPECT_FALSE(artifact->has_value());
  auto curve = c.fetch_backtest_curve("momentum_only_k10");
  ASSERT_TRUE(curve);
  EXPECT_FALSE(curve->has_value());
  EXPECT_EQ(server.token_requests(), 0);
}

TEST_F(SignalClientTest, UnauthorizedWithoutRefresherMakesNoTokenRequest) {
  // The argument is the status the server refuses with; the same number must come back inside the
  // error.
  server.expire_access_token(401);
  SignalClient c = client();
  auto r = c.fetch_artifact_payload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignalError::unauthorized(401));
  EXPECT_EQ(server.token_requests(), 0);
}

TEST_F(SignalClientTest, RefreshesOnceAdoptsTheNewPairAndRepeatsTheRequest) {
  server.set_artifact("composite_equal_k10", artifact_payload({}));
  // This refusal is a 403 and the later one a 401: both must lead to a refresh.
  server.expire_access_token(403);
  // Kept now because the refresh rotates the server's token, and the first request has to be
  // matched against the old one.
  const std::string old_access = server.access_token();
  SignalClient c = refreshing_client();
  auto r = c.fetch_artifact_payload();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(server.token_requests(), 1);
  ASSERT_EQ(refreshes.pairs.size(), 1u);
  EXPECT_EQ(refreshes.pairs[0].first, server.access_token());
  EXPECT_EQ(refreshes.pairs[0].second, server.refresh_token());
  const auto gets = server.requests_to("/v1/artifact/latest");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].authorization, "Bearer " + old_access);
  EXPECT_EQ(gets[1].authorization, "Bearer " + server.access_token());
  const auto token = server.requests_to("/oauth/token");
  ASSERT_EQ(token.size(), 1u);
  // The token request must not carry the refused access token in its header.
  EXPECT_EQ(token[0].authorization, "");
  EXPECT_EQ(token[0].content_type, "application/json");

  // The client keeps the rotated refresh token: a later expiry refreshes again with it.
  server.expire_access_token(401);
  r = c.fetch_artifact_payload();
  ASSERT_TRUE(r) << r.error().text();
  // The server's count runs over the whole test: one refresh from each of the two fetches.
  EXPECT_EQ(server.token_requests(), 2);
  EXPECT_EQ(refreshes.pairs.size(), 2u);
}

// Here the refresh itself works, so the new pair is still handed to the callback, but the repeated
// request is refused as well. One call therefore makes at most two artifact requests and one token
// request.
TEST_F(SignalClientTest, SecondRefusalAfterRefreshIsUnauthorized) {
  server.refuse_all_access(403);
  SignalClient c = refreshing_client();
  auto r = c.fetch_artifact_payload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SignalError::unauthorized(403));
  EXPECT_EQ(server.token_requests(), 1) << "no second refresh within one call";
  EXPECT_EQ(refreshes.pairs.size(), 1u);
  EXPECT_EQ(server.requests_to("/v1/artifact/latest").size(), 2u);
}

TEST_F(SignalClientTest, RefreshFailures) {
  struct Case {
    SignalReply token_reply;
    std::string expected_text;
  };
  // A 400 invalid_grant or a 401 from the token endpoint means the login has ended, and the text
  // asks the user to sign in again. A 200 that cannot be parsed is reported as a failed refresh
  // instead. The missing field is noticed at the closing brace: {"access_token":"a"} is 20
  // characters long, hence column 20.
  const Case cases[] = {
      {{400, R"({"error":"invalid_grant"})"},
       "로그인 세션이 만료되었습니다 — 구독 인증을 다시 해주세요"},
      {{401, ""}, "로그인 세션이 만료되었습니다 — 구독 인증을 다시 해주세요"},
      {{200, R"({"access_token":"a"})"},
       "서버 응답 없음: 토큰 갱신 실패: 토큰 응답 파싱 실패: missing field `refresh_token` at "
       "line 1 column 20"},
      {{200, "<html>"},
       "서버 응답 없음: 토큰 갱신 실패: 토큰 응답 파싱 실패: syntax error while parsing value - "
       "invalid literal at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_text);
    server.expire_access_token(401);
    server.script_token_reply(c.token_reply, 1);
    const std::string before = server.access_token();
    // A new client for each case, so that no case inherits what an earlier failed refresh left in
    // the client.
    SignalClient sc = refreshing_client();
    auto r = sc.fetch_artifact_payload();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.expected_text);
    EXPECT_TRUE(refreshes.pairs.empty()) << "a failed refresh hands nothing on";
    EXPECT_EQ(server.requests_to("/v1/artifact/latest").back().authorization, "Bearer " + before)
        << "no repeat after a failed refresh";
  }
  // The token endpoint out of reach.
  SignalClient unreachable = client().with_refresher(
      TokenRefresher("http://127.0.0.1:1", SecretString("r"), [](const TokenPair&) {}));
  server.expire_access_token(401);
  auto r = unreachable.fetch_artifact_payload();
  ASSERT_FALSE(r);
  // Only the start is compared, since the rest describes the connection failure and is not the
  // client's own wording.
  EXPECT_TRUE(
      r.error().text().starts_with("서버 응답 없음: 토큰 갱신 실패: 토큰 엔드포인트 요청 실패: "))
      << r.error().text();
}

TEST_F(SignalClientTest, StatusAndTransportFailures) {
  server.script_reply("/v1/artifact/latest", SignalReply{500, "oops"});
  SignalClient c = client();
  auto r = c.fetch_artifact_payload();
  ASSERT_FALSE(r);
  // The server answered: the text says so, with its status.
  EXPECT_EQ(r.error().text(), "서버 응답 오류: HTTP 500");

  server.script_reply("/v1/artifact/latest", SignalReply{302, ""});
  // A redirect is reported as a failed status, just like the 500 above, and not as an absent
  // artifact.
  r = c.fetch_artifact_payload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "서버 응답 오류: HTTP 302");

  // An oversized body is not read into memory: a 2xx answer whose body cannot be read whole.
  server.script_reply("/v1/artifact/latest",
                      SignalReply{200, std::string(kSignalAnswerMaxBytes + 1, 'x')});
  r = c.fetch_artifact_payload();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("서버 응답 없음: 응답 본문 읽기 실패: "))
      << r.error().text();

  SignalClient nowhere = client("http://127.0.0.1:1");
  r = nowhere.fetch_artifact_payload();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("서버 응답 없음: 요청 실패: ")) << r.error().text();
}

TEST_F(SignalClientTest, MalformedEnvelopes) {
  const std::string payload = artifact_payload({});
  const std::string p64 = base64_standard(as_bytes(payload));
  const auto sig = server.signer().sign(payload);
  const std::string s64 = base64_standard(sig);
  // Valid base64 of n equal bytes, so that decoding succeeds and only the length check can refuse
  // it. The cases use 63 and 65, one to each side of the required 64.
  auto sig_of = [&](size_t n) {
    std::vector<uint8_t> b(n, 7);
    return base64_standard(b);
  };
  std::string unpadded = base64_standard(as_bytes(std::string_view("ab")));  // "YWI="
  // Leaves "YWI", three symbols without the "=" that would complete the group of four.
  unpadded.pop_back();
  struct Case {
    std::string body;
    std::string expected;  // text of the error, or "ok"
  };
  const Case cases[] = {
      {R"({"payload_b64":")" + p64 + R"(","signature_b64":")" + s64 + R"(","kid":"k1"})", "ok"},
      {R"([")" + p64 + R"(",")" + s64 + R"("])", "ok"},
      {R"({"signature_b64":")" + s64 + R"(","payload_b64":")" + p64 + R"("})", "ok"},
      {R"({"payload_b64":")" + p64 + R"(","signature_b64":")" + sig_of(63) + R"("})",
       "서버 응답 없음: 서명 길이 64바이트 아님"},
      {R"({"payload_b64":")" + p64 + R"(","signature_b64":")" + sig_of(65) + R"("})",
       "서버 응답 없음: 서명 길이 64바이트 아님"},
      {R"({"payload_b64":")" + unpadded + R"(","signature_b64":")" + s64 + R"("})",
       "서버 응답 없음: payload_b64 디코딩 실패: invalid padding"},
      {R"({"payload_b64":"YW?=","signature_b64":")" + s64 + R"("})",
       "서버 응답 없음: payload_b64 디코딩 실패: invalid symbol 63, offset 2"},
      {R"({"payload_b64":"YWJ=","signature_b64":")" + s64 + R"("})",
       "서버 응답 없음: payload_b64 디코딩 실패: invalid last symbol 74, offset 2"},
      {R"({"payload_b64":"YWJj","signature_b64":"-_8="})",
       "서버 응답 없음: signature_b64 디코딩 실패: invalid symbol 45, offset 0"},
      {R"({"payload_b64":"YWJj","signature_b64":"A"})",
       "서버 응답 없음: signature_b64 디코딩 실패: invalid length"},
      {R"({"payload_b64":"a","payload_b64":"b","signature_b64":"c"})",
       "서버 응답 없음: 응답 계약 불일치(JSON): duplicate field `payload_b64` at line 1 column 32"},
      {R"({"payload_b64":"YWJj"})",
       "서버 응답 없음: 응답 계약 불일치(JSON): missing field `signature_b64` at line 1 column 22"},
      {R"(["YWJj"])",
       "서버 응답 없음: 응답 계약 불일치(JSON): invalid length 1, expected struct "
       "SignedPayloadBody with 2 elements at line 1 column 8"},
      {R"({"payload_b64":1,"signature_b64":"c"})",
       "서버 응답 없음: 응답 계약 불일치(JSON): invalid type: integer `1`, expected a string at "
       "line 1 column 17"},
      {R"(42)",
       "서버 응답 없음: 응답 계약 불일치(JSON): invalid type: integer `42`, expected struct "
       "SignedPayloadBody at line 1 column 2"},
      {"\x89PNG garbage",
       "서버 응답 없음: 응답 계약 불일치(JSON): syntax error while parsing value - invalid literal "
       "at line 1 column 1"},
      {R"({"payload_b64":"YWJj","signature_b64":"YWJj"} x)",
       "서버 응답 없음: 응답 계약 불일치(JSON): trailing characters at line 1 column 47"},
  };
  // One client serves every case, so a refused envelope must leave nothing behind that affects the
  // next fetch.
  SignalClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    server.set_envelope("composite_equal_k10", k.body);
    auto r = c.fetch_artifact_payload();
    if (k.expected == "ok") {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(r->has_value());
      // Comparing the decoded bytes also proves that the array and the swapped keys were not mixed
      // up.
      EXPECT_EQ((*r)->payload, payload);
      EXPECT_EQ((*r)->signature, sig);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), k.expected);
    }
  }
}

TEST_F(SignalClientTest, StrategyIdIsCheckedBeforeAnyUrl) {
  SignalClient c = client();
  // The ids cover an empty one, a hyphen, an "&" that would add a second query parameter, path
  // steps, a trailing space and a non-ASCII letter.
  for (const char* id : {"", "value-tilt", "a&strategy_id=b", "x/../y", "k10 ", "é"}) {
    SCOPED_TRACE(id);
    // The refusal is looked for at the fetch, not here. The curve call below takes the id as an
    // argument, so it needs the same check on its own path.
    c.set_strategy(id);
    auto a = c.fetch_artifact_payload();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), SignalError::unavailable("invalid strategy id"));
    auto curve = c.fetch_backtest_curve(id);
    ASSERT_FALSE(curve);
    EXPECT_EQ(curve.error().text(), "서버 응답 없음: invalid strategy id");
  }
  // Checked after the loop, so it covers both calls for all the ids.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SignalClientTest, BacktestCurves) {
  SignalClient c = client();
  // One point is an object and the other an array, the later date comes first, and "note" is an
  // unknown key: all of this must be accepted as it stands.
  server.set_curve(
      "value_tilt_k10",
      R"({"strategy_id":"value_tilt_k10","points":[)"
      R"({"as_of":"2024-01-03","equity":"1.0000"},["2024-01-02","0.9950"]],"note":1})");
  auto r = c.fetch_backtest_curve("value_tilt_k10");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  const auto& curve = **r;
  EXPECT_EQ(curve.strategy_id, "value_tilt_k10");
  ASSERT_EQ(curve.points.size(), 2u);
  EXPECT_EQ(curve.points[0], (BacktestCurvePoint{*parse_date("2024-01-03"), "1.0000"}))
      << "server order, equity text kept exactly";
  EXPECT_EQ(curve.points[1].equity, "0.9950");
  EXPECT_EQ(server.requests().back().target, "/v1/backtest/curve?strategy_id=value_tilt_k10");

  struct Case {
    std::string body;
    std::string expected;
  };
  // An empty list is a curve that exists without points, unlike the absent curve of a 404. A
  // well-formed answer for another strategy is refused. A wrong string is reported at its closing
  // quote: the impossible date 2024-02-30 ends at column 63. A number is reported one character
  // further on: 1.5 ends at column 76 and the error says 77.
  const Case cases[] = {
      {R"({"strategy_id":"value_tilt_k10","points":[]})", "ok"},
      {R"({"strategy_id":"momentum_only_k10","points":[]})",
       "서버 응답 없음: curve response strategy does not match request"},
      {R"({"strategy_id":"value_tilt_k10","points":[{"as_of":"2024-02-30","equity":"1"}]})",
       "서버 응답 없음: curve response JSON invalid: invalid value: string \"2024-02-30\", "
       "expected a formatted date string at line 1 column 63"},
      {R"({"strategy_id":"value_tilt_k10","points":[{"as_of":"2024-02-28","equity":1.5}]})",
       "서버 응답 없음: curve response JSON invalid: invalid type: floating point `1.5`, "
       "expected a string at line 1 column 77"},
      {R"({"strategy_id":"value_tilt_k10","points":{}})",
       "서버 응답 없음: curve response JSON invalid: invalid type: map, expected a sequence at "
       "line 1 column 42"},
      {R"({"strategy_id":"value_tilt_k10","points":[["2024-02-28"]]})",
       "서버 응답 없음: curve response JSON invalid: invalid length 1, expected struct "
       "BacktestCurvePoint with 2 elements at line 1 column 56"},
      {R"({"points":[]})",
       "서버 응답 없음: curve response JSON invalid: missing field `strategy_id` at line 1 "
       "column 13"},
      {R"(["value_tilt_k10"])",
       "서버 응답 없음: curve response JSON invalid: invalid length 1, expected struct "
       "BacktestCurveResponse with 2 elements at line 1 column 18"},
      {R"("curve")",
       "서버 응답 없음: curve response JSON invalid: invalid type: string, expected struct "
       "BacktestCurveResponse at line 1 column 7"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    server.set_curve("value_tilt_k10", k.body);
    auto got = c.fetch_backtest_curve("value_tilt_k10");
    if (k.expected == "ok") {
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_TRUE(got->has_value());
      EXPECT_TRUE((*got)->points.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), k.expected);
    }
  }
}

TEST_F(SignalClientTest, TokensNeverReachALogLineOrAnErrorText) {
  // Started before the client exists, so its creation is covered too. The optional allows the
  // capture to end before the checks run.
  std::optional<morvik::test::LogCapture> capture(std::in_place);

  server.set_artifact("composite_equal_k10", artifact_payload({}));
  std::vector<std::string> secrets = {server.access_token(), server.refresh_token()};
  std::vector<std::string> texts;
  SignalClient c = refreshing_client();
  server.expire_access_token(401);
  auto ok = c.fetch_artifact_payload();
  ASSERT_TRUE(ok) << ok.error().text();
  // The refresh replaced both tokens, so the new pair joins the old one in the list of texts to
  // search for.
  secrets.push_back(server.access_token());
  secrets.push_back(server.refresh_token());
  server.refuse_all_access(401);
  auto refused = c.fetch_artifact_payload();
  ASSERT_FALSE(refused);
  texts.push_back(refused.error().text());
  server.refuse_all_access(0);
  server.expire_access_token(401);
  // The answer holds the first access token inside a JSON string that contains a raw control byte
  // and is never closed. A parse error that quoted its input would therefore carry the token into
  // the error text or the log.
  server.script_token_reply(SignalReply{200, R"({"access_token":"x)" + secrets[0] + "\x01"}, 1);
  auto bad = c.fetch_artifact_payload();
  ASSERT_FALSE(bad);
  texts.push_back(bad.error().text());

  // Copied out, because the next line destroys the capture.
  const std::string logged = capture->text();
  capture.reset();
  for (const auto& s : secrets) {
    EXPECT_EQ(logged.find(s), std::string::npos) << s;
    for (const auto& t : texts) EXPECT_EQ(t.find(s), std::string::npos) << t;
  }
}

// The holder's hold, asked before every request: once it says the tokens are held, nothing more
// goes out (the artifact request, or the refresh after a refusal), the answer is SessionExpired,
// and the tokens stay dropped when the hold lets go again. The control: while it holds nothing,
// the token goes out as before.
TEST_F(SignalClientTest, AHoldDropsTheTokensForGoodAndSendsNothing) {
  for (const int free_asks : {0, 1}) {  // the hold says "held" from its (free_asks + 1)-th ask
    SCOPED_TRACE(free_asks == 0 ? "held before the request" : "held before the refresh");
    // The first pass leaves its client without tokens and the second expires the server's, so each
    // pass starts from a known pair.
    server.set_tokens("access-0", "refresh-0");
    bool holding = false;
    int asks = 0;
    // The callback refers to the two locals above, which are declared before the client and so
    // outlive it. Asks made while nothing is held are not counted, which keeps the control request
    // from using one up. With free_asks 0 the first counted ask gives 0 >= 0, held at once. With 1
    // it gives 0 >= 1, so the request goes out; the next ask, before the refresh, gives 1 >= 1 and
    // is held.
    SignalClient c = refreshing_client().with_token_hold([&] {
      if (!holding) return false;
      return asks++ >= free_asks;
    });
    auto sent = c.get_authed("/v1/artifact/latest?strategy_id=composite_equal_k10");
    EXPECT_TRUE(sent) << sent.error().text();
    const size_t before = server.requests().size();
    // Only this pass needs a refusal, to bring the client to the point where it would refresh.
    if (free_asks == 1) server.expire_access_token(401);
    holding = true;
    auto r = c.get_authed("/v1/artifact/latest?strategy_id=composite_equal_k10");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SignalError::session_expired());
    EXPECT_TRUE(c.tokens_dropped());
    EXPECT_FALSE(c.has_refresher());
    // No new request when held at once, exactly one, the refused artifact request, when held
    // before the refresh.
    EXPECT_EQ(server.requests().size(), before + static_cast<size_t>(free_asks));
    EXPECT_EQ(server.token_requests(), 0) << "the refresh token was sent";
    // The hold would now let requests through, so a further SessionExpired can only come from the
    // tokens having been dropped.
    holding = false;
    EXPECT_EQ(c.get_authed("/v1/artifact/latest?strategy_id=composite_equal_k10").error(),
              SignalError::session_expired());
    EXPECT_EQ(server.requests().size(), before + static_cast<size_t>(free_asks))
        << "a dropped token came back";
  }
}

}  // namespace
}  // namespace morvik::core
