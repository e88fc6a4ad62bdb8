// Replies whose body is larger than the caller's cap, per status: the status decides what the
// answer means, and the body is read (up to its cap) only where the answer needs it. A large 401
// from the token endpoint is a refusal, a large 404 from the signal server is "nothing there", a
// large 429 from the address echo is that status, and a report answered 200 was delivered.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/core/oauth/token_request.h"
#include "app/core/public_ip.h"
#include "app/core/report/report_sender.h"
#include "app/core/signal_client.h"
#include "testing/fake_maker_site.h"
#include "testing/fake_signal_server.h"

namespace morvik::core {
namespace {

using morvik::test::FakeMakerSite;
using morvik::test::FakeSignalServer;
using morvik::test::SignalReply;

// Larger than every cap of the callers (the signal client's 4 MiB included).
std::string oversized() { return std::string(kSignalAnswerMaxBytes + 4096, 'x'); }

struct Case {
  const char* name;
  std::function<void(FakeSignalServer&, FakeMakerSite&)> script;
  std::function<std::string(FakeSignalServer&, FakeMakerSite&)> outcome;
  std::string expected;  // exactly, or as its beginning when it ends in ": "
};

std::string artifact(FakeSignalServer& server, bool with_refresher) {
  auto c = SignalClient::create(server.url(), SecretString(server.access_token()));
  if (!c) return c.error().text();
  SignalClient client = std::move(*c);
  if (with_refresher)
    client = std::move(client).with_refresher(
        TokenRefresher(server.url(), SecretString(server.refresh_token()), nullptr));
  auto r = client.fetch_artifact_payload();
  if (!r) return r.error().text();
  return r->has_value() ? "artifact" : "absent";
}

std::string report(FakeSignalServer& server) {
  report::ClientErrorReport r;
  r.trace_id = "t1";
  r.source = "test";
  r.message = "m";
  auto sent = report::send_client_error(server.url(), r);
  return sent ? "sent" : sent.error().text();
}

TEST(OversizedReplyTest, TheStatusDecidesAndTheBodyIsReadOnlyWhereItIsNeeded) {
  const std::string big = oversized();
  const Case cases[] = {
      // Signal server.
      {"artifact 404",
       [&](auto& s, auto&) {
         s.script_reply("/v1/artifact/latest", SignalReply{404, big});
       },
       [](auto& s, auto&) { return artifact(s, false); }, "absent"},
      {"artifact 401, no refresher",
       [&](auto& s, auto&) {
         s.script_reply("/v1/artifact/latest", SignalReply{401, big});
       },
       [](auto& s, auto&) { return artifact(s, false); }, SignalError::unauthorized(401).text()},
      {"artifact 502",
       [&](auto& s, auto&) {
         s.script_reply("/v1/artifact/latest", SignalReply{502, big});
       },
       [](auto& s, auto&) { return artifact(s, false); }, "서버 응답 오류: HTTP 502"},
      {"artifact 200",
       [&](auto& s, auto&) {
         s.script_reply("/v1/artifact/latest", SignalReply{200, big});
       },
       [](auto& s, auto&) { return artifact(s, false); }, "서버 응답 없음: 응답 본문 읽기 실패: "},
      // Token endpoint, through the refresh of a refused artifact request.
      {"refresh answered 401",
       [&](auto& s, auto&) {
         s.expire_access_token(401);
         s.script_token_reply(SignalReply{401, big});
       },
       [](auto& s, auto&) { return artifact(s, true); }, SignalError::session_expired().text()},
      {"refresh answered 200",
       [&](auto& s, auto&) {
         s.expire_access_token(401);
         s.script_token_reply(SignalReply{200, big});
       },
       [](auto& s, auto&) { return artifact(s, true); },
       "서버 응답 없음: 토큰 갱신 실패: 토큰 엔드포인트 요청 실패: "},
      {"code exchange answered 400",
       [&](auto& s, auto&) {
         s.script_token_reply(SignalReply{400, big});
       },
       [](auto& s, auto&) {
         auto r = oauth::exchange_code(s.url(), "code", "verifier", "http://127.0.0.1:1/callback");
         return r ? std::string("tokens") : r.error().text();
       },
       oauth::OAuthError::token_rejected(400).text()},
      // Address echo.
      {"address echo 429", [&](auto&, auto& site) { site.set_myip_reply(429, big); },
       [](auto&, auto& site) {
         auto r = lookup_public_ip(site.url());
         return r ? r->text() : r.error().text();
       },
       "서버 응답 HTTP 429"},
      {"address echo 200",
       [&](auto&, auto& site) { site.set_myip_reply(200, R"({"ip":"203.0.113.7"})" + big); },
       [](auto&, auto& site) {
         auto r = lookup_public_ip(site.url());
         return r ? r->text() : r.error().text();
       },
       "응답 형식 오류 — IP가 아님"},
      // Reports: the answer's body is never read.
      {"report 200",
       [&](auto& s, auto&) {
         s.script_reply("/v1/client-error", SignalReply{200, big});
       },
       [](auto& s, auto&) { return report(s); }, "sent"},
      {"report 503",
       [&](auto& s, auto&) {
         s.script_reply("/v1/client-error", SignalReply{503, big});
       },
       [](auto& s, auto&) { return report(s); }, "서버 응답 HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSignalServer server;
    FakeMakerSite site;
    server.set_artifact("composite_equal_k10", morvik::test::artifact_payload({}));
    c.script(server, site);
    const std::string got = c.outcome(server, site);
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    else
      EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace morvik::core
