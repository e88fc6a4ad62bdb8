// The login pieces against the fake signal server, with a plain HTTP client in the browser's
// place: it opens the authorization URL, reads the redirect and follows it to the loopback
// listener.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <thread>

#include "app/core/oauth/callback_wait.h"
#include "app/core/oauth/pkce.h"
#include "app/core/oauth/token_request.h"
#include "base/http.h"
#include "base/log.h"
#include "base/testing/log_capture.h"
#include "testing/fake_signal_server.h"

namespace morvik::core::oauth {
namespace {

using namespace std::chrono_literals;
using morvik::test::FakeSignalServer;
using morvik::test::SignalReply;

class LoginTest : public testing::Test {
 protected:
  // What the browser did: the redirect it got and the answer of the loopback listener.
  struct Browser {
    std::string location;
    int callback_status = 0;
    std::string callback_body;
  };

  // One login attempt up to the code; `tamper` may change the redirect before it is followed.
  std::expected<SecretString, OAuthError> login(
      const PkceParams& pkce, std::string* redirect_uri, Browser* seen,
      std::function<std::string(std::string)> tamper = [](std::string s) { return s; }) {
    auto listener = LoopbackListener::bind();
    EXPECT_TRUE(listener);
    *redirect_uri = listener->redirect_uri();
    const std::string url = authorize_url(server.url() + "/", *redirect_uri, pkce);
    std::thread browser([&, url] {
      auto http = HttpClient::create({.timeout = 5s});
      auto page = http->send(HttpRequest{.url = url});
      if (!page || page->status != 302) return;
      seen->location = tamper(page->header("location"));
      auto cb = http->send(HttpRequest{.url = seen->location});
      if (!cb) return;
      seen->callback_status = cb->status;
      seen->callback_body = cb->body;
    });
    auto code = wait_for_callback(std::move(*listener), pkce.state.view(), 5s);
    browser.join();
    return code;
  }

  FakeSignalServer server;
};

TEST_F(LoginTest, CodeIsExchangedForTheTokenPair) {
  const PkceParams pkce = new_pkce();
  std::string redirect;
  Browser seen;
  auto code = login(pkce, &redirect, &seen);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(seen.callback_status, 200);
  EXPECT_NE(seen.callback_body.find("Morvik 구독 인증 완료"), std::string::npos);
  const auto authorize = server.requests_to("/oauth/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_EQ(authorize[0].params.at("redirect_uri"), redirect);
  EXPECT_EQ(authorize[0].params.at("code_challenge"), pkce.code_challenge);
  EXPECT_EQ(authorize[0].params.count("client_id"), 0u);

  auto pair = exchange_code(server.url() + "//", code->view(), pkce.code_verifier.view(), redirect);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->access_token.view(), server.access_token());
  EXPECT_EQ(pair->refresh_token.view(), server.refresh_token());
  EXPECT_EQ(pair->expires_in, 3600u);
  const auto token = server.requests_to("/oauth/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].target, "/oauth/token") << "trailing slashes of the base are dropped";
  EXPECT_EQ(token[0].body,
            authorization_code_body(code->view(), pkce.code_verifier.view(), redirect));
  EXPECT_EQ(token[0].content_type, "application/json");
  EXPECT_EQ(token[0].authorization, "");

  // The code is good once; another verifier is refused by the server.
  auto again = exchange_code(server.url(), code->view(), pkce.code_verifier.view(), redirect);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), OAuthError::token_rejected(400));
}

TEST_F(LoginTest, WrongVerifierOrRedirectIsRejected) {
  for (int variant = 0; variant < 2; ++variant) {
    const PkceParams pkce = new_pkce();
    std::string redirect;
    Browser seen;
    auto code = login(pkce, &redirect, &seen);
    ASSERT_TRUE(code);
    auto pair = variant == 0 ? exchange_code(server.url(), code->view(),
                                             new_pkce().code_verifier.view(), redirect)
                             : exchange_code(server.url(), code->view(), pkce.code_verifier.view(),
                                             "http://127.0.0.1:1/callback");
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().text(), "토큰 엔드포인트 거부: HTTP 400");
  }
}

TEST_F(LoginTest, WrongStateOrMissingCodeEndTheWait) {
  const PkceParams pkce = new_pkce();
  std::string redirect;
  Browser seen;
  auto code = login(pkce, &redirect, &seen, [](std::string location) {
    const size_t at = location.find("state=");
    location.insert(at + 6, "x");
    return location;
  });
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().text(), "state 불일치 (CSRF) — 요청 무시");
  EXPECT_EQ(seen.callback_status, 400);
  EXPECT_NE(seen.callback_body.find("인증 실패"), std::string::npos);

  server.set_authorize_without_code(true);
  seen = {};
  code = login(pkce, &redirect, &seen);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), OAuthError::state_mismatch());
  EXPECT_EQ(seen.callback_status, 400);
  EXPECT_EQ(server.token_requests(), 0);
}

TEST_F(LoginTest, EmptyCodeIsSentUnchanged) {
  server.set_next_code("");
  const PkceParams pkce = new_pkce();
  std::string redirect;
  Browser seen;
  auto code = login(pkce, &redirect, &seen);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(code->view(), "");
  auto pair = exchange_code(server.url(), code->view(), pkce.code_verifier.view(), redirect);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_NE(server.requests_to("/oauth/token")[0].body.find(R"("code":"")"), std::string::npos);
}

TEST_F(LoginTest, RefreshAndTokenEndpointFailures) {
  server.set_tokens("access-a", "refresh-a");
  auto pair = refresh_tokens(server.url() + "/", "refresh-a");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_NE(pair->access_token.view(), "access-a");
  EXPECT_EQ(pair->refresh_token.view(), server.refresh_token());
  EXPECT_EQ(server.requests_to("/oauth/token").back().body, refresh_body("refresh-a"));
  // Rotated: the old refresh token no longer works.
  auto stale = refresh_tokens(server.url(), "refresh-a");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), OAuthError::token_rejected(400));

  struct Case {
    SignalReply reply;
    std::string expected;
  };
  const Case cases[] = {
      {{401, R"({"error":"x"})"}, "토큰 엔드포인트 거부: HTTP 401"},
      {{503, "<html>down</html>", "text/html"}, "토큰 엔드포인트 거부: HTTP 503"},
      {{200, R"({"access_token":"a","refresh_token":"r","expires_in":null})"},
       "토큰 응답 파싱 실패: invalid type: null, expected u64 at line 1 column 57"},
      {{200, R"({"access_token":"a","refresh_token":"r","expires_in":"60"})"},
       "토큰 응답 파싱 실패: invalid type: string, expected u64 at line 1 column 57"},
      {{200, R"({"access_token":"a","refresh_token":"r","scope":"all"})"}, "ok"},
      {{200, "not json"},
       "토큰 응답 파싱 실패: syntax error while parsing value - invalid literal at line 1 "
       "column 2"},
      {{200, std::string(kTokenAnswerMaxBytes + 1, ' ')}, "토큰 엔드포인트 요청 실패: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    server.script_token_reply(c.reply, 1);
    auto r = refresh_tokens(server.url(), server.refresh_token());
    const std::string got = r ? "ok" : r.error().text();
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    else
      EXPECT_EQ(got, c.expected);
  }
  auto unreachable = refresh_tokens("http://127.0.0.1:1", "r");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, OAuthError::Kind::TokenRequest);
}

TEST_F(LoginTest, SecretsNeverReachALogLineOrAnErrorText) {
  std::optional<morvik::test::LogCapture> capture(std::in_place);
  std::vector<std::string> secrets;
  std::vector<std::string> texts;

  const PkceParams pkce = new_pkce();
  secrets.push_back(std::string(pkce.code_verifier.view()));
  secrets.push_back(std::string(pkce.state.view()));
  std::string redirect;
  Browser seen;
  auto code = login(pkce, &redirect, &seen);
  ASSERT_TRUE(code);
  secrets.push_back(std::string(code->view()));
  auto pair = exchange_code(server.url(), code->view(), pkce.code_verifier.view(), redirect);
  ASSERT_TRUE(pair);
  secrets.push_back(std::string(pair->access_token.view()));
  secrets.push_back(std::string(pair->refresh_token.view()));
  auto replay = exchange_code(server.url(), code->view(), pkce.code_verifier.view(), redirect);
  ASSERT_FALSE(replay);
  texts.push_back(replay.error().text());
  // A malformed answer holding a token.
  server.script_token_reply(SignalReply{200, R"({"access_token":")" + secrets.back() + "\x01\"}"},
                            1);
  auto bad = refresh_tokens(server.url(), pair->refresh_token.view());
  ASSERT_FALSE(bad);
  texts.push_back(bad.error().text());
  auto wrong_state = login(pkce, &redirect, &seen,
                           [](std::string l) { return l.replace(l.find("state="), 6, "state=x"); });
  ASSERT_FALSE(wrong_state);
  texts.push_back(wrong_state.error().text());

  const std::string logged = capture->text();
  capture.reset();
  for (const auto& s : secrets) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(logged.find(s), std::string::npos) << s;
    for (const auto& t : texts) EXPECT_EQ(t.find(s), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace morvik::core::oauth
