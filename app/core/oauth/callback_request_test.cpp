#include "app/core/oauth/callback_request.h"

#include <gtest/gtest.h>

namespace morvik::core::oauth {
namespace {

TEST(CallbackRequestTest, QueryParamDecoding) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"code=abc&state=xyz", "code", "abc"},
      {"state=xyz&code=abc", "code", "abc"},
      {"a=1&&code=x=y=z", "code", "x=y=z"},
      {"code&code=2", "code", "2"},
      {"code=1&code=2", "code", "1"},
      {"Code=1", "code", std::nullopt},
      {"co%64e=1", "code", std::nullopt},
      {"", "code", std::nullopt},
      {"code=", "code", ""},
      {"code=a+b%2Bc", "code", "a b+c"},
      {"code=%", "code", "%"},
      {"code=%4", "code", "%4"},
      {"code=%zz%41", "code", "%zzA"},
      {"code=%%41", "code", "%A"},
      {"code=%c3%A9", "code", "\xC3\xA9"},
      {"code=%ff", "code", ""},
      {"code=%00", "code", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.key);
    EXPECT_EQ(query_param(c.query, c.key), c.expected);
  }
}

TEST(CallbackRequestTest, PagesAndAnswers) {
  EXPECT_EQ(kCallbackSuccessPage.size(), 179u);
  EXPECT_EQ(kCallbackFailurePage.size(), 191u);
  EXPECT_EQ(callback_http_response(true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
            "179\r\nConnection: close\r\n\r\n" +
                std::string(kCallbackSuccessPage));
  EXPECT_EQ(callback_http_response(false),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
            "191\r\nConnection: close\r\n\r\n" +
                std::string(kCallbackFailurePage));
}

TEST(CallbackRequestTest, JudgingTheFirstLine) {
  const std::string state = "S7_-state";
  struct Case {
    std::string line;
    std::string outcome;  // "code:<code>", "400" (state mismatch) or "bad" (nothing answered)
  };
  const Case cases[] = {
      {"GET /callback?code=C1&state=S7_-state HTTP/1.1\r\n", "code:C1"},
      {"GET /callback?state=S7_-state&code=C1 HTTP/1.1\r\n", "code:C1"},
      {"GET /callback?x=1&y&code=C1&state=S7_-state HTTP/1.1\r\n", "code:C1"},
      {"POST /elsewhere?code=C1&state=S7_-state HTTP/1.1\r\n", "code:C1"},
      {"GET /callback?code=&state=S7_-state HTTP/1.1\r\n", "code:"},
      {"GET\t/callback?code=a+b%2B&state=S7_-state\xE3\x80\x80HTTP/1.1", "code:a b+"},
      {"  GET   /callback?code=C1&state=S7_-state", "code:C1"},
      {"GET /callback?state=S7_-state&state=other&code=C1 HTTP/1.1\r\n", "code:C1"},
      {"GET /callback?state=other&state=S7_-state&code=C1 HTTP/1.1\r\n", "400"},
      {"GET /favicon.ico HTTP/1.1\r\n", "400"},
      {"GET /callback?state=S7_-state HTTP/1.1\r\n", "400"},
      {"GET /callback?state=S7_-state&error=access_denied HTTP/1.1\r\n", "400"},
      {"GET /callback?code=C1&state=s7_-state HTTP/1.1\r\n", "400"},
      {"GET /callback?code=C1&state=S7_-state%20 HTTP/1.1\r\n", "400"},
      {"GET /callback?code=C1&state=S7_-stat HTTP/1.1\r\n", "400"},
      {"GET /callback?code=C1&state=%ff HTTP/1.1\r\n", "400"},
      {"GET\r\n", "400"},
      {"\r\n", "400"},
      {"GET /callback?code=C1&state=S7_-state \xFF HTTP/1.1\r\n", "bad"},
      {"", "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CallbackVerdict v = judge_callback_line(c.line, state);
    if (c.outcome == "bad") {
      EXPECT_TRUE(v.response.empty());
      ASSERT_FALSE(v.code);
      EXPECT_EQ(v.code.error().text(), "콜백 요청 파싱 실패");
    } else if (c.outcome == "400") {
      EXPECT_EQ(v.response, callback_http_response(false));
      ASSERT_FALSE(v.code);
      EXPECT_EQ(v.code.error().text(), "state 불일치 (CSRF) — 요청 무시");
    } else {
      EXPECT_EQ(v.response, callback_http_response(true));
      ASSERT_TRUE(v.code) << v.code.error().text();
      EXPECT_EQ(std::string(v.code->view()), c.outcome.substr(5));
    }
  }
}

}  // namespace
}  // namespace morvik::core::oauth
