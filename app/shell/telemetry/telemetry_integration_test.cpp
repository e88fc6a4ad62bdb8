// The reporter against the fake signal server's report endpoints: install id, admission,
// redaction and removal of the exact stored secrets, background sending and feedback.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/core/store/testing/store_fixtures.h"
#include "app/shell/telemetry/telemetry.h"
#include "base/json.h"
#include "base/testing/log_capture.h"
#include "platform/system_name.h"
#include "testing/fake_signal_server.h"

namespace morvik::shell {
namespace {

using core::store::test::file_bytes;
using core::store::test::TempDir;
using core::store::test::write_bytes;
using morvik::test::FakeSignalServer;

struct ManualSeconds final : MonotonicClock {
  uint64_t now = 1000;
  uint64_t seconds() override { return now; }
};

bool lower_hex_id(const std::string& id, size_t length) {
  if (id.size() != length) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

class TelemetryTest : public testing::Test {
 protected:
  TelemetryTest() {
    options_.monotonic = &clock_;
    options_.secrets = &secrets_;
    // Background reports run at once, on the test's thread, after being handed over.
    options_.spawn = [this](std::function<void()> work) {
      handed_over_.push_back(std::move(work));
      return true;
    };
  }
  std::shared_ptr<Telemetry> reporter() {
    return Telemetry::create(dir_.path(), "0.3.7", server_.url(), options_);
  }
  void run_background() {
    auto work = std::move(handed_over_);
    handed_over_.clear();
    for (auto& w : work) w();
  }
  std::vector<Json> bodies(const char* path) const {
    std::vector<Json> out;
    for (const auto& r : server_.requests_to(path)) out.push_back(Json::parse(r.body));
    return out;
  }

  FakeSignalServer server_;
  TempDir dir_{"morvik-telemetry"};
  ManualSeconds clock_;
  KnownSecrets secrets_;
  TelemetryOptions options_;
  std::vector<std::function<void()>> handed_over_;
};

TEST_F(TelemetryTest, AValidInstallIdIsKeptAsItStandsAndAnyOtherIsReplaced) {
  const std::string id = "0123456789abcdefABCDEF0123456789";
  write_bytes(dir_.path() / "install-id", " " + id + "\n");
  EXPECT_EQ(reporter()->install_id(), id);
  EXPECT_EQ(file_bytes(dir_.path() / "install-id"), " " + id + "\n");  // not rewritten

  for (const std::string& bad :
       {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g",
        std::string("\xff") + std::string(31, 'a'), std::string()}) {
    write_bytes(dir_.path() / "install-id", bad);
    const std::string made = reporter()->install_id();
    EXPECT_TRUE(lower_hex_id(made, 32)) << made;
    EXPECT_EQ(file_bytes(dir_.path() / "install-id"), made);
  }
  std::filesystem::remove(dir_.path() / "install-id");
  const std::string fresh = reporter()->install_id();
  EXPECT_EQ(reporter()->install_id(), fresh);  // read back at the next start
}

TEST_F(TelemetryTest, AnUnwritableInstallIdIsWarnedAboutAndNewAtEveryStart) {
  write_bytes(dir_.path() / "file", "x");
  morvik::test::LogCapture log;
  auto a = Telemetry::create(dir_.path() / "file" / "data", "0.3.7", server_.url(), options_);
  auto b = Telemetry::create(dir_.path() / "file" / "data", "0.3.7", server_.url(), options_);
  EXPECT_NE(a->install_id(), b->install_id());
  EXPECT_NE(log.text().find("install-id 저장 실패(이번 실행에만 유효): "), std::string::npos);
}

TEST_F(TelemetryTest, AReportReachesTheServerRedactedAndWithoutTheStoredSecrets) {
  secrets_.remember(R"({"api_key":"ak-1234","passphrase":"pw12","secret":"sk-5678"})");
  secrets_.remember("tok9");
  auto r = reporter();
  auto trace = r->report("invoke:get_portfolio",
                         "failed with pw12 and ak-1234 (sk-5678, tok9) Bearer abc.def for "
                         "/home/alice/x");
  ASSERT_TRUE(trace);
  EXPECT_TRUE(lower_hex_id(*trace, 8));
  const auto sent = bodies("/v1/client-error");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["trace_id"], *trace);
  EXPECT_EQ(sent[0]["install_id"], r->install_id());
  EXPECT_EQ(sent[0]["app_version"], "0.3.7");
  EXPECT_EQ(sent[0]["source"], "invoke:get_portfolio");
  EXPECT_EQ(sent[0]["message"],
            "failed with [redacted] and [redacted] ([redacted], [redacted]) Bearer [redacted] for "
            "/home/~/x");
  const std::string raw = server_.requests_to("/v1/client-error")[0].body;
  for (const char* secret : {"pw12", "ak-1234", "sk-5678", "tok9", "abc.def", "alice"})
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
}

TEST_F(TelemetryTest, TheLimiterSendsARepeatOnceAndRefusesTheExcess) {
  auto r = reporter();
  auto first = r->report("ui:error", "same");
  auto repeat = r->report("ui:error", "same");
  EXPECT_EQ(repeat, first);
  EXPECT_EQ(bodies("/v1/client-error").size(), 1u);

  for (int i = 1; i < 20; ++i) EXPECT_TRUE(r->report("ui:error", "n" + std::to_string(i)));
  EXPECT_FALSE(r->report("ui:error", "one too many"));
  EXPECT_FALSE(r->report_in_background("updater", "also too many"));
  EXPECT_TRUE(handed_over_.empty());
  EXPECT_EQ(bodies("/v1/client-error").size(), 20u);

  // Feedback does not pass the limiter.
  auto feedback = r->send_feedback("bug", "still sent", std::nullopt);
  ASSERT_TRUE(feedback.has_value()) << feedback.error();
  EXPECT_EQ(bodies("/v1/feedback").size(), 1u);

  clock_.now += 60;  // a new counting window
  EXPECT_TRUE(r->report("ui:error", "next window"));
}

TEST_F(TelemetryTest, BackgroundReportsReturnAtOnceAndLogAFailedSend) {
  auto r = reporter();
  auto trace = r->report_in_background("updater", "업데이트 확인 실패: x");
  ASSERT_TRUE(trace);
  EXPECT_TRUE(bodies("/v1/client-error").empty());  // nothing sent before the thread runs
  run_background();
  const auto sent = bodies("/v1/client-error");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["trace_id"], *trace);

  server_.set_report_status(500);
  morvik::test::LogCapture log;
  auto failed = r->report_in_background("updater", "again");
  ASSERT_TRUE(failed);
  run_background();
  EXPECT_NE(log.text().find(fmt::format("오류 보고 전송 실패({}): 서버 응답 HTTP 500", *failed)),
            std::string::npos);
  EXPECT_TRUE(r->report("ui:error", "sync").has_value());  // the id even when the send fails
}

TEST_F(TelemetryTest, NoThreadForABackgroundReportDropsItButKeepsTheId) {
  options_.spawn = [](std::function<void()>) { return false; };
  morvik::test::LogCapture log;
  auto trace = reporter()->report_in_background("ui:error", "x");
  ASSERT_TRUE(trace);
  EXPECT_NE(log.text().find("보고 스레드를 시작하지 못함"), std::string::npos);
  EXPECT_TRUE(bodies("/v1/client-error").empty());
}

TEST_F(TelemetryTest, ReportsAndFeedbackNameTheSystemTheProgramRunsOn) {
  auto r = reporter();
  ASSERT_TRUE(r->report("ui:error", "x"));
  ASSERT_TRUE(r->send_feedback("bug", "y", std::nullopt));
  for (const char* path : {"/v1/client-error", "/v1/feedback"}) {
    SCOPED_TRACE(path);
    const auto sent = bodies(path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["os"], std::string(platform::system_name()));
    EXPECT_EQ(sent[0]["arch"], "x86_64");
  }
}

TEST_F(TelemetryTest, FeedbackIsCleanedAndAFailedSendIsItsText) {
  secrets_.remember("pass-7");
  auto r = reporter();
  auto sent = r->send_feedback("inquiry", "my pass-7 leaked", "  call me pass-7  ");
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const auto body = bodies("/v1/feedback");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["trace_id"], *sent);
  EXPECT_EQ(body[0]["category"], "inquiry");
  EXPECT_EQ(body[0]["message"], "my [redacted] leaked");
  EXPECT_EQ(body[0]["contact"], "call me [redacted]");

  server_.set_report_status(500);
  auto failed = r->send_feedback("bug", "x", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "서버 응답 HTTP 500");
}

// Every failure path logs its warning; none of them writes a secret that the texts carried.
TEST_F(TelemetryTest, NoSecretReachesALogLine) {
  const char* key_record = R"({"api_key":"ak-log-1","passphrase":"pp-log-2","secret":"sk-log-3"})";
  secrets_.remember(key_record);
  secrets_.remember("access-log-4");
  secrets_.remember("refresh-log-5");
  morvik::test::LogCapture log;
  server_.set_report_status(503);
  auto r = reporter();
  const std::string text = "ak-log-1 pp-log-2 sk-log-3 access-log-4 refresh-log-5";
  (void)r->report("panic", text);
  (void)r->report_in_background("updater", text + " bg");
  run_background();
  (void)r->send_feedback("bug", text, text);
  for (const char* secret : {"ak-log-1", "pp-log-2", "sk-log-3", "access-log-4", "refresh-log-5"}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
    for (const auto& req : server_.requests()) EXPECT_EQ(req.body.find(secret), std::string::npos);
  }
  EXPECT_NE(log.text().find("오류 보고 전송 실패("), std::string::npos);
}

}  // namespace
}  // namespace morvik::shell
