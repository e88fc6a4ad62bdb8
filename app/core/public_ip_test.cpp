#include "app/core/public_ip.h"

#include <gtest/gtest.h>

namespace morvik::core {
namespace {

TEST(PublicIpTest, AddressForms) {
  struct Case {
    const char* text;
    const char* rendered;  // nullptr: refused
    bool v6;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"255.255.255.255", "255.255.255.255", false},
      {"256.1.1.1", nullptr, false},
      {"1.2.3", nullptr, false},
      {"1.2.3.4.5", nullptr, false},
      {"01.2.3.4", nullptr, false},
      {"1.2.3.4:80", nullptr, false},
      {"1..3.4", nullptr, false},
      {"example.com", nullptr, false},
      {"", nullptr, false},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", true},
      {"::", "::", true},
      {"::1", "::1", true},
      {"1::", "1::", true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", true},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201", true},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::8", nullptr, true},
      {"1:2:3:4:5:6:7:8:9", nullptr, true},
      {"1::2::3", nullptr, true},
      {":1:2:3:4:5:6:7", nullptr, true},
      {"12345::", nullptr, true},
      {"[2001:db8::1]", nullptr, true},
      {"fe80::1%eth0", nullptr, true},
      {"::ffff:1.2.3", nullptr, true},
      {"1.2.3.4::", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_ip_address(c.text);
    if (c.rendered == nullptr) {
      EXPECT_FALSE(a) << a->text();
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text(), c.rendered);
    EXPECT_EQ(a->is_v6, c.v6);
  }
}

TEST(PublicIpTest, ErrorTexts) {
  EXPECT_EQ(PublicIpError::client_init("x").text(), "HTTP 클라이언트 초기화 실패: x");
  EXPECT_EQ(PublicIpError::send("y").text(), "전송 실패: y");
  EXPECT_EQ(PublicIpError::http_status(429).text(), "서버 응답 HTTP 429");
  EXPECT_EQ(PublicIpError::not_an_ip().text(), "응답 형식 오류 — IP가 아님");
}

}  // namespace
}  // namespace morvik::core
