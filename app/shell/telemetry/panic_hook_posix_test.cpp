// The panic hook in a child process: one report of source "panic", then the process ends with
// status 101 (the start-up failure with its own status). The child is a fresh run of this program
// (a fork of a process with threads may hang in its allocator); it sends its report to the fake
// signal server of the parent, whose address it finds in the environment.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "app/core/store/testing/store_fixtures.h"
#include "app/shell/telemetry/panic_hook.h"
#include "base/json.h"
#include "testing/fake_signal_server.h"

namespace morvik::shell {
namespace {

using morvik::test::FakeSignalServer;

constexpr const char* kParentServer = "MORVIK_TEST_PARENT_REPORT_SERVER";

class PanicHook : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (GTEST_FLAG_GET(internal_run_death_test).empty())
      setenv(kParentServer, server_.url().c_str(), 1);
  }

  // Runs in the child: the reporter, the hook, then `body` on a thread of its own.
  void in_child(const std::function<void()>& body, TelemetryOptions options = {}) {
    KnownSecrets* secrets = new KnownSecrets();  // the child never returns
    secrets->remember("short-pw");
    options.secrets = secrets;
    const char* parent = getenv(kParentServer);
    install_panic_hook(
        Telemetry::create(dir_.path(), "0.3.7", parent ? parent : server_.url(), options));
    std::thread(body).join();
    std::_Exit(0);  // not reached when the body panics
  }
  std::vector<Json> reports() const {
    std::vector<Json> out;
    for (const auto& r : server_.requests_to("/v1/client-error"))
      out.push_back(Json::parse(r.body));
    return out;
  }

  FakeSignalServer server_;
  core::store::test::TempDir dir_{"morvik-panic"};
};

TEST_F(PanicHook, APanicOnAWorkerThreadIsReportedOnceThenTheProcessEnds) {
  constexpr int kLine = __LINE__ + 1;
  auto body = [] { panic("잔고 계산 불가 short-pw Bearer abcdef"); };
  EXPECT_EXIT(in_child(body), testing::ExitedWithCode(kPanicExitStatus),
              "Morvik panic: panic_hook_posix_test.cpp:");
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["source"], "panic");
  EXPECT_EQ(sent[0]["message"], "panic_hook_posix_test.cpp:" + std::to_string(kLine) +
                                    ": 잔고 계산 불가 [redacted] Bearer [redacted]");
}

struct PanicCase {
  const char* name;
  void (*body)();
  const char* text_end;
};

class PanicKinds : public PanicHook, public testing::WithParamInterface<PanicCase> {};

TEST_P(PanicKinds, UncaughtExceptionsAndTerminateAreReportedByTheirText) {
  EXPECT_EXIT(in_child(GetParam().body), testing::ExitedWithCode(kPanicExitStatus),
              "Morvik panic: ");
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["source"], "panic");
  EXPECT_TRUE(sent[0]["message"].get<std::string>().ends_with(GetParam().text_end))
      << sent[0]["message"];
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PanicKinds,
    testing::Values(PanicCase{"StdException", [] { throw std::runtime_error("plain failure"); },
                              "<unknown>:0: plain failure"},
                    PanicCase{"NonStdPayload", [] { throw 42; },
                              "<unknown>:0: non-string panic payload"},
                    PanicCase{"Terminate", [] { std::terminate(); },
                              "<unknown>:0: std::terminate called without an active exception"}),
    [](const auto& info) { return std::string(info.param.name); });

// The start-up failure ends the process with its own status and sentence, never by an abort:
// reported as a panic where the hook is installed, and also where it is not (set-up failed
// before it, or the window could not be built at all), without a report.
TEST_F(PanicHook, TheStartFailureEndsWithItsStatusAndIsReported) {
  constexpr int kLine = __LINE__ + 1;
  auto body = [] { panic_start_failure("window build failed"); };
  EXPECT_EXIT(in_child(body), testing::ExitedWithCode(kStartFailureExitStatus),
              "Morvik 셸 기동 실패: window build failed\n$");
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["source"], "panic");
  EXPECT_EQ(sent[0]["message"], "panic_hook_posix_test.cpp:" + std::to_string(kLine) +
                                    ": Morvik 셸 기동 실패: window build failed");
}

TEST_F(PanicHook, TheStartFailureBeforeTheHookEndsWithItsStatusUnreported) {
  EXPECT_EXIT(
      {
        std::thread([] { panic_start_failure("no display"); }).join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(kStartFailureExitStatus), "Morvik 셸 기동 실패: no display\n$");
  EXPECT_TRUE(reports().empty());
}

TEST_F(PanicHook, APanicWhileReportingEndsTheProcessWithoutASecondReport) {
  TelemetryOptions breaking;
  breaking.before_send = [](const ClientErrorReport&) { panic("the report itself fails"); };
  EXPECT_EXIT(in_child([] { panic("first"); }, breaking), testing::ExitedWithCode(kPanicExitStatus),
              "while reporting a panic");
  EXPECT_TRUE(reports().empty());
}

TEST_F(PanicHook, TwoThreadsPanickingTogetherGiveOneReport) {
  EXPECT_EXIT(in_child([] {
                std::thread other([] { panic("other thread"); });
                panic("this thread");
              }),
              testing::ExitedWithCode(kPanicExitStatus), "Morvik panic: ");
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(PanicHook, ARefusingServerStillEndsTheProcess) {
  server_.set_report_status(500);
  EXPECT_EXIT(in_child([] { panic("x"); }), testing::ExitedWithCode(kPanicExitStatus),
              "Morvik panic: ");
  EXPECT_EQ(reports().size(), 1u);
}

TEST(PanicText, NamesTheLocationOfAPanicOnly) {
  try {
    panic("boom");
  } catch (...) {
    const std::string text = panic_text(std::current_exception());
    EXPECT_TRUE(text.starts_with("panic_hook_posix_test.cpp:")) << text;
    EXPECT_TRUE(text.ends_with(": boom"));
  }
}

}  // namespace
}  // namespace morvik::shell
