#include <gtest/gtest.h>

#include "app/core/public_ip.h"
#include "testing/fake_maker_site.h"

namespace morvik::core {
namespace {

TEST(PublicIpLookupTest, AnswersOfTheAddressEcho) {
  morvik::test::FakeMakerSite site;
  struct Case {
    int status;
    std::string body;
    std::string expected;  // the address text, or the error text
  };
  const Case cases[] = {
      {200, R"({"ip":"203.0.113.7"})", "203.0.113.7"},
      {200, "{\"ip\":\" \\n203.0.113.7\\t \"}", "203.0.113.7"},
      {200, R"({"ip":"2001:DB8:0::7","country":"KR","v":[1,{"x":null}]})", "2001:db8::7"},
      {200, R"(["198.51.100.2"])", "198.51.100.2"},
      {200,
       R"({"ip":"198.51.100.2"}  )"
       "\r\n",
       "198.51.100.2"},
      {200, R"({"ip":"host.example"})", "응답 형식 오류 — IP가 아님"},
      {200, R"({"ip":"198.51.100.2:443"})", "응답 형식 오류 — IP가 아님"},
      {200, R"({"ip":"[2001:db8::7]"})", "응답 형식 오류 — IP가 아님"},
      {200, R"({"addr":"198.51.100.2"})", "응답 형식 오류 — IP가 아님"},
      {200, R"({"ip":19851100})", "응답 형식 오류 — IP가 아님"},
      {200, R"({"ip":"198.51.100.2","ip":"198.51.100.3"})", "응답 형식 오류 — IP가 아님"},
      {200, R"({"ip":"198.51.100.2"} x)", "응답 형식 오류 — IP가 아님"},
      {200, "198.51.100.2", "응답 형식 오류 — IP가 아님"},
      {200, std::string(70 * 1024, ' '), "응답 형식 오류 — IP가 아님"},  // not read whole
      {429, std::string(70 * 1024, ' '), "서버 응답 HTTP 429"},
      {429, R"({"ip":"198.51.100.2"})", "서버 응답 HTTP 429"},
      {500, "", "서버 응답 HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    site.set_myip_reply(c.status, c.body);
    auto r = lookup_public_ip(site.url());
    const std::string got = r ? r->text() : r.error().text();
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    else
      EXPECT_EQ(got, c.expected);
  }
  site.set_myip_reply(200, R"({"ip":"2001:db8::7"})");
  auto v6 = lookup_public_ip(site.url() + "//");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->is_v6);
  const auto log = site.requests();
  EXPECT_EQ(log.back().target, "/api/myip") << "trailing slashes of the root are dropped";
  EXPECT_EQ(log.back().method, "GET");
  EXPECT_EQ(log.back().authorization, "");

  auto unreachable = lookup_public_ip("http://127.0.0.1:1");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, PublicIpError::Kind::Send);
}

}  // namespace
}  // namespace morvik::core
