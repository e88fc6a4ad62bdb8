#include "app/core/oauth/token_request.h"

#include <gtest/gtest.h>

namespace morvik::core::oauth {
namespace {

TEST(TokenRequestTest, RequestBodies) {
  EXPECT_EQ(authorization_code_body("c\"1", "v", "http://127.0.0.1:5/callback"),
            R"({"code":"c\"1","code_verifier":"v","grant_type":"authorization_code",)"
            R"("redirect_uri":"http://127.0.0.1:5/callback"})");
  EXPECT_EQ(refresh_body("r/1"), R"({"grant_type":"refresh_token","refresh_token":"r/1"})");
}

TEST(TokenRequestTest, TokenAnswers) {
  struct Case {
    const char* body;
    std::string expected;  // "access|refresh|expires" or the error
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r"})", "a|r|0"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"Bearer"})",
       "a|r|3600"},
      {R"({"token_type":"Bearer","token_type":1,"refresh_token":"r","access_token":"a"})", "a|r|0"},
      {R"(["a","r"])", "a|r|0"},
      {R"(["a","r",7])", "a|r|7"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":null})",
       "invalid type: null, expected u64 at line 1 column 57"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})",
       "invalid type: string, expected u64 at line 1 column 59"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 56"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 57"},
      {R"({"access_token":"a"})", "missing field `refresh_token` at line 1 column 20"},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r"})",
       "duplicate field `access_token` at line 1 column 34"},
      {R"({"access_token":5,"refresh_token":"r"})",
       "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"(["a"])",
       "invalid length 1, expected struct TokenPair with 3 elements at line 1 column 5"},
      {R"("a")", "invalid type: string, expected struct TokenPair at line 1 column 3"},
      {R"({"access_token":"a","refresh_token":"r"}{})", "trailing characters at line 1 column 41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_token_pair(c.body);
    const std::string got = r ? std::string(r->access_token.view()) + "|" +
                                    std::string(r->refresh_token.view()) + "|" +
                                    std::to_string(r->expires_in)
                              : r.error();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(TokenRequestTest, ErrorTexts) {
  EXPECT_EQ(OAuthError::bind("Address already in use").text(),
            "loopback 리스너 바인드 실패: Address already in use");
  EXPECT_EQ(OAuthError::callback_timeout().text(), "콜백 대기 시간 초과");
  EXPECT_EQ(OAuthError::bad_callback().text(), "콜백 요청 파싱 실패");
  EXPECT_EQ(OAuthError::state_mismatch().text(), "state 불일치 (CSRF) — 요청 무시");
  EXPECT_EQ(OAuthError::token_request("timeout").text(), "토큰 엔드포인트 요청 실패: timeout");
  EXPECT_EQ(OAuthError::token_rejected(401).text(), "토큰 엔드포인트 거부: HTTP 401");
  EXPECT_EQ(OAuthError::token_parse("x").text(), "토큰 응답 파싱 실패: x");
}

}  // namespace
}  // namespace morvik::core::oauth
