#include "app/core/report/reports.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "base/utf8.h"

namespace morvik::core::report {
namespace {

class FixedClock final : public Clock {
 public:
  UtcTime now() override { return t; }
  UtcTime t = *parse_rfc3339("2024-03-05T07:08:09.120Z");
};

TEST(ReportsTest, ClientErrorReportJson) {
  FixedClock clock;
  const ClientErrorReport r =
      build_client_error_report("iid", "1.2.3", "/home/kim/src", "Bearer sekrit failed", clock);
  EXPECT_TRUE(std::regex_match(r.trace_id, std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(r.to_json(),
            R"({"trace_id":")" + r.trace_id +
                R"(","install_id":"iid","app_version":"1.2.3","os":"windows","arch":"x86_64",)"
                R"("source":"/home/~/src","message":"Bearer [redacted] failed",)"
                R"("occurred_at":"2024-03-05T07:08:09.120+00:00"})");
  EXPECT_NE(build_client_error_report("i", "v", "s", "m", clock).trace_id, r.trace_id);
}

TEST(ReportsTest, FeedbackReportJson) {
  FixedClock clock;
  clock.t = *parse_rfc3339("2024-03-05T07:08:09Z");
  FeedbackReport r = build_feedback_report("iid", "1.2.3", " Bug ", "화면이 멈춤 \"x\"",
                                           std::string_view("  a@b.example \n"), clock);
  EXPECT_EQ(r.to_json(),
            R"({"trace_id":")" + r.trace_id +
                R"(","install_id":"iid","app_version":"1.2.3","os":"windows","arch":"x86_64",)"
                R"("category":" Bug ","message":"화면이 멈춤 \"x\"","contact":"a@b.example",)"
                R"("occurred_at":"2024-03-05T07:08:09+00:00"})");
  r = build_feedback_report("i", "v", "bug", "m", std::string_view("  "), clock);
  EXPECT_FALSE(r.contact);
  EXPECT_NE(r.to_json().find(R"("contact":null)"), std::string::npos);
  EXPECT_FALSE(build_feedback_report("i", "v", "bug", "m", std::nullopt, clock).contact);
  std::string long_contact;
  for (int i = 0; i < 250; ++i) long_contact += "연";
  r = build_feedback_report("i", "v", "inquiry", "m", std::string_view(long_contact), clock);
  ASSERT_TRUE(r.contact);
  EXPECT_EQ(utf8_length(*r.contact), 200u);
}

TEST(ReportsTest, InvalidUtf8NeverBreaksTheJson) {
  FixedClock clock;
  const ClientErrorReport r = build_client_error_report("i", "v", "s", "bad \xFF byte", clock);
  auto parsed = parse_json(r.to_json());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(new_install_id().size(), 32u);
}

}  // namespace
}  // namespace morvik::core::report
