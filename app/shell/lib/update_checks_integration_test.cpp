// The two update checks against a fake feed on loopback: their log lines and reports, the install
// into a temporary install folder with the restart called through its seam, an install that waits
// for a run in progress, and one install at a time.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/shell/core_state.h"
#include "app/shell/lib/update_checks.h"
#include "base/crypto.h"
#include "base/testing/log_capture.h"
#include "platform/runtime/thread_pool.h"
#include "platform/testing/fake_desktop.h"
#include "platform/testing/minisign_signer.h"
#include "testing/fake_update_site.h"
#include "testing/file_text.h"

namespace morvik::shell {
namespace {

using morvik::test::read_text;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class UpdateChecks : public testing::Test {
 protected:
  UpdateChecks() {
    dir_ = std::filesystem::temp_directory_path() / ("morvik-checks-" + random_hex(6));
    std::filesystem::create_directories(dir_);
    program_ = dir_ / "morvik";
    std::ofstream(program_) << "program 0.3.7";
    site_.package = "program 0.3.8";
  }
  ~UpdateChecks() override { std::filesystem::remove_all(dir_); }

  // The application with the self-update facility (feed on the fake site, program file in the
  // temporary folder, restart recorded) and a runner slot.
  void build(std::string public_key) {
    auto context = generated_context_builder(FrontendTable{}, site_.url(), std::move(public_key));
    ASSERT_TRUE(context);
    context->updater.endpoints = {site_.endpoint()};
    auto built = DesktopAppBuilder()
                     .plugin([this](DesktopApp& app) {
                       auto plugin = make_updater_plugin(
                           app.context(), platform::make_program_file(program_), {"--hidden"});
                       plugin->restart = [this] {
                         restarts_.fetch_add(1);
                         if (on_restart_) on_restart_();
                         return std::string("stand-in restart returned");
                       };
                       app.states().manage<UpdaterPlugin>(plugin);
                     })
                     .build(std::make_shared<const AppContext>(std::move(*context)),
                            {.factory = [](platform::DesktopSpec spec) {
                              return std::expected<std::unique_ptr<platform::Desktop>, std::string>(
                                  std::make_unique<platform::test::FakeDesktop>(std::move(spec)));
                            }});
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
  }

  UpdateReporter recorder() {
    return [this](std::string_view source, std::string_view message) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(std::string(source) + "|" + std::string(message));
    };
  }

  morvik::test::FakeUpdateSite site_;
  platform::test::MinisignSigner signer_;
  std::filesystem::path dir_;
  std::filesystem::path program_;
  std::shared_ptr<CoreState> core_ = std::make_shared<CoreState>();
  // What set-up gives the checks: the runner slot, and the async runtime where a test sets one.
  UpdateCheckDeps checks_{.core = core_};
  std::unique_ptr<DesktopApp> app_;
  std::atomic<int> restarts_{0};
  std::function<void()> on_restart_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST_F(UpdateChecks, StartupCheckInstallsASignedNewerReleaseAndRestarts) {
  build(signer_.public_key_base64());
  site_.offer("0.3.8", signer_.sign_release(site_.package, "0.3.8"));
  // The program started in this one's place asks this copy for its window meanwhile.
  bool restarting_seen = false;
  on_restart_ = [&] { restarting_seen = restarting_after_update(*app_); };
  morvik::test::LogCapture log;
  check_update_at_startup(*app_, checks_, recorder());
  EXPECT_EQ(read_text(program_), "program 0.3.8");
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_TRUE(restarting_seen) << "the new copy would be told to show this one's window and end";
  EXPECT_FALSE(restarting_after_update(*app_)) << "the restart failed: this copy runs on";
  EXPECT_NE(log.text().find("업데이트 발견: 0.3.7 → 0.3.8"), std::string::npos) << log.text();
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(core_->try_lock()->has_value()) << "a failed restart gives the runner slot back";
}

TEST_F(UpdateChecks, PeriodicCheckLogsOnlyTheNewVersion) {
  build(signer_.public_key_base64());
  site_.offer("0.3.8",
              signer_.sign_release("other bytes", "0.3.8"));  // found, but the signature fails
  morvik::test::LogCapture log;
  periodic_update_check(*app_, checks_);
  EXPECT_NE(log.text().find("[morvik_shell::scheduler] [info] 업데이트 발견(주기 확인): 0.3.8"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(count(log.text(), "업데이트"), 2u) << "the found update and why it is not installed";
  EXPECT_EQ(read_text(program_), "program 0.3.7");
  EXPECT_EQ(restarts_.load(), 0);
}

// Every install that does not happen says why, under its check's target: a package whose
// signature fails, and a program file that cannot be replaced (here its folder is gone).
TEST_F(UpdateChecks, AnInstallThatDoesNotHappenIsLoggedWithItsReason) {
  const struct {
    const char* name;
    bool signature_fails;
    bool startup;
    const char* line;
  } cases[] = {
      {"signature, start-up", true, true, "[morvik_shell] [warning] 업데이트 0.3.8 설치 안 함: "},
      {"signature, periodic", true, false,
       "[morvik_shell::scheduler] [warning] 업데이트 0.3.8 설치 안 함: "},
      {"program folder gone, start-up", false, true,
       "[morvik_shell] [warning] 업데이트 0.3.8 설치 안 함: "},
      {"program folder gone, periodic", false, false,
       "[morvik_shell::scheduler] [warning] 업데이트 0.3.8 설치 안 함: "},
  };
  build(signer_.public_key_base64());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    if (c.signature_fails) {
      std::filesystem::create_directories(dir_);
      std::ofstream(program_) << "program 0.3.7";
    }
    site_.offer("0.3.8",
                signer_.sign_release(c.signature_fails ? "other bytes" : site_.package, "0.3.8"));
    morvik::test::LogCapture log;
    if (c.startup) {
      check_update_at_startup(*app_, checks_, recorder());
    } else {
      periodic_update_check(*app_, checks_);
    }
    EXPECT_EQ(count(log.text(), c.line), 1u) << log.text();
    EXPECT_EQ(restarts_.load(), 0);
  }
  std::filesystem::create_directories(dir_);
  EXPECT_TRUE(reports_.empty()) << "logged, not reported";
}

TEST_F(UpdateChecks, FailuresAreLoggedAndOnlyTheStartupCheckReports) {
  build(signer_.public_key_base64());
  site_.feed_status = 500;
  {
    morvik::test::LogCapture log;
    check_update_at_startup(*app_, checks_, recorder());
    EXPECT_EQ(count(log.text(), "[warning] 업데이트 확인 실패: 업데이트 피드 응답 HTTP 500"), 1u)
        << log.text();
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0], "updater|업데이트 피드 응답 HTTP 500") << "the text alone, no prefix";
  }
  {
    morvik::test::LogCapture log;
    periodic_update_check(*app_, checks_);
    EXPECT_EQ(count(log.text(),
                    "[morvik_shell::scheduler] [warning] 업데이트 확인 실패(주기 확인): "
                    "업데이트 피드 응답 HTTP 500"),
              1u)
        << log.text();
    EXPECT_EQ(reports_.size(), 1u);
  }
  site_.feed_status = 204;
  {
    morvik::test::LogCapture log;
    check_update_at_startup(*app_, checks_, recorder());
    periodic_update_check(*app_, checks_);
    EXPECT_EQ(log.text().find("업데이트"), std::string::npos) << "no update: no line";
  }
  EXPECT_EQ(read_text(program_), "program 0.3.7");
}

TEST_F(UpdateChecks, AnUpdaterThatCannotBeBuiltIsReportedAtStartupOnly) {
  build("not a minisign key");
  morvik::test::LogCapture log;
  periodic_update_check(*app_, checks_);
  EXPECT_EQ(log.text().find("업데이트"), std::string::npos);
  check_update_at_startup(*app_, checks_, recorder());
  EXPECT_NE(log.text().find("업데이트 확인 실패: 업데이트 공개키 오류"), std::string::npos);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(reports_[0].starts_with("updater|업데이트 공개키 오류")) << reports_[0];
  EXPECT_TRUE(site_.feed_requests.empty());
}

TEST_F(UpdateChecks, InstallWaitsForTheRunInProgress) {
  build(signer_.public_key_base64());
  site_.offer("0.3.8", signer_.sign_release(site_.package, "0.3.8"));
  auto run = std::make_unique<CoreState::Guard>(core_->lock_ignoring_poison());
  std::thread check([this] { check_update_at_startup(*app_, checks_, recorder()); });
  // The package is downloaded meanwhile; the program file stays until the run ends.
  for (int i = 0; i < 200 && site_.package_requests == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(site_.package_requests, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_text(program_), "program 0.3.7");
  EXPECT_EQ(restarts_.load(), 0);
  run.reset();
  check.join();
  EXPECT_EQ(read_text(program_), "program 0.3.8");
  EXPECT_EQ(restarts_.load(), 1);
}

TEST_F(UpdateChecks, TheTwoChecksNeverInstallAtOnce) {
  build(signer_.public_key_base64());
  site_.offer("0.3.8", signer_.sign_release(site_.package, "0.3.8"));
  // The first restart does not come back while the test holds it (as an exec would not).
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> restarting;
  std::atomic<bool> first{true};
  on_restart_ = [&] {
    if (first.exchange(false)) {
      restarting.set_value();
      released.wait();
    }
  };
  std::thread startup([this] { check_update_at_startup(*app_, checks_, recorder()); });
  restarting.get_future().wait();
  std::thread periodic([this] { periodic_update_check(*app_, checks_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(site_.package_requests, 1) << "the second check waits at the update lock";
  release.set_value();
  startup.join();
  periodic.join();
  EXPECT_EQ(site_.package_requests, 2);
  EXPECT_EQ(restarts_.load(), 2);
}

TEST_F(UpdateChecks, TheStartupCheckWaitsForTheRunWithoutHoldingAWorker) {
  build(signer_.public_key_base64());
  site_.offer("0.3.8", signer_.sign_release(site_.package, "0.3.8"));
  // The program's runtime with a single worker: held by the check, it would serve nothing else.
  auto runtime = std::make_shared<platform::ThreadPoolRuntime>(
      platform::ThreadPoolRuntime::Options{.workers = 1});
  checks_.runtime = runtime;

  auto run = std::make_unique<CoreState::Guard>(core_->lock_ignoring_poison());
  ASSERT_TRUE(runtime->spawn(
      [this] { check_update_at_startup(*app_, checks_, recorder()); }));  // as set-up
  for (int i = 0; i < 3000 && core_->waiting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(core_->waiting(), 1) << "the install waits for the run";

  auto served = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(runtime->spawn([served] { served->set_value(); }));
  EXPECT_EQ(served->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the worker serves other tasks meanwhile";
  EXPECT_EQ(read_text(program_), "program 0.3.7");

  run.reset();
  for (int i = 0; i < 3000 && restarts_.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(read_text(program_), "program 0.3.8");
}

}  // namespace
}  // namespace morvik::shell
