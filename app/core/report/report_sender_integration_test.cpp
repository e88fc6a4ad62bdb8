#include <gtest/gtest.h>

#include "app/core/report/report_sender.h"
#include "testing/fake_signal_server.h"

namespace morvik::core::report {
namespace {

TEST(ReportSenderTest, PostsTheReportsAndMapsFailures) {
  morvik::test::FakeSignalServer server;
  const ClientErrorReport error = build_client_error_report("iid", "1.0.0", "ui", "boom");
  ASSERT_TRUE(send_client_error(server.url() + "///", error));
  const FeedbackReport feedback =
      build_feedback_report("iid", "1.0.0", "bug", "멈춤", std::string_view("me"));
  ASSERT_TRUE(send_feedback(server.url(), feedback));

  const auto errors = server.requests_to("/v1/client-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].method, "POST");
  EXPECT_EQ(errors[0].body, error.to_json());
  EXPECT_EQ(errors[0].content_type, "application/json");
  EXPECT_EQ(errors[0].authorization, "");
  const auto feedbacks = server.requests_to("/v1/feedback");
  ASSERT_EQ(feedbacks.size(), 1u);
  EXPECT_EQ(feedbacks[0].body, feedback.to_json());

  server.set_report_status(404);
  auto r = send_client_error(server.url(), error);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "서버 응답 HTTP 404");
  server.set_report_status(204);
  EXPECT_TRUE(send_feedback(server.url(), feedback));

  r = send_feedback("http://127.0.0.1:1", feedback);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReportError::Kind::Send);
  EXPECT_TRUE(r.error().text().starts_with("전송 실패: ")) << r.error().text();
}

}  // namespace
}  // namespace morvik::core::report
