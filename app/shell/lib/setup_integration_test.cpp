// The set-up hook on the framework's stand-in: the start-up paths (unconfigured, hidden start with
// the switch on and off, no tray host, a settings file that cannot be read) and the window's
// close rule, with the reports going to the fake signal server over loopback.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "app/shell/core_state.h"
#include "app/shell/lib/app_notifier.h"
#include "app/shell/lib/setup.h"
#include "app/shell/lib/tray.h"
#include "app/shell/lib/update_checks.h"
#include "app/shell/lib/window_events.h"
#include "app/shell/scheduler/scheduler_shared.h"
#include "app/shell/shell_state.h"
#include "app/shell/telemetry/telemetry.h"
#include "app/shell/token_storage.h"
#include "base/crypto.h"
#include "base/testing/log_capture.h"
#include "platform/desktop_notifications.h"
#include "platform/testing/fake_desktop.h"
#include "platform/testing/inline_runtime.h"
#include "platform/testing/memory_autostart.h"
#include "platform/testing/memory_credential_store.h"
#include "platform/testing/minisign_signer.h"
#include "testing/fake_maker_site.h"
#include "testing/fake_signal_server.h"

namespace morvik::shell {
namespace {

// The scheduler's pauses never end here: its thread waits, and no automatic pass runs.
class EndlessSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds) override {
    std::unique_lock lock(mutex_);
    never_.wait(lock, [] { return false; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable never_;
};

// Never destroyed: scheduler threads of finished tests still wait in it.
Sleeper* endless_sleeper() {
  static Sleeper* sleeper = new EndlessSleeper();
  return sleeper;
}

class RecordingNotifications final : public platform::DesktopNotifications {
 public:
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex);
    shown.emplace_back(std::string(title) + "\n" + std::string(body));
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> shown;
};

struct Settled {
  bool resolved = false;
  std::string text;
};
class PromiseReply final : public platform::PageReply {
 public:
  explicit PromiseReply(std::promise<Settled>& p) : promise_(p) {}
  void resolve(std::string json) override { promise_.set_value({true, std::move(json)}); }
  void reject(std::string text) override { promise_.set_value({false, std::move(text)}); }

 private:
  std::promise<Settled>& promise_;
};

class SetupTest : public testing::Test {
 protected:
  SetupTest() {
    dir_ = std::filesystem::temp_directory_path() / ("morvik-setup-" + random_hex(6));
    std::filesystem::create_directories(dir_);
  }
  ~SetupTest() override { std::filesystem::remove_all(dir_); }

  void write_settings(const std::string& text) { std::ofstream(dir_ / "settings.json") << text; }

  // Builds the application with set-up, as `run` does, on the stand-in framework.
  std::expected<std::unique_ptr<DesktopApp>, std::string> build(std::vector<std::string> args,
                                                                bool tray_host = true) {
    Deployment deployment{.exchange_base_url = "http://127.0.0.1:1",
                          .signal_server_url = signal_.url(),
                          .maker_site_url = maker_.url(),
                          .artifact_public_key_hex = std::string(64, '0'),
                          .updater_public_key = signer_.public_key_base64()};
    SetupDeps deps{.env = make_shell_env(deployment, credentials_, "app.morvik.desktop"),
                   .browser = nullptr,
                   // Inline: the start-up update check has ended when set-up returns.
                   .runtime = std::make_shared<platform::test::InlineRuntime>(),
                   .scheduler_sleeper = endless_sleeper()};
    deps.env.data_dir_override = dir_;
    auto context =
        generated_context_builder(FrontendTable{}, maker_.url(), deployment.updater_public_key);
    EXPECT_TRUE(context);
    DesktopAppBuilder builder;
    builder
        .plugin([this](DesktopApp& app) {
          app.states().manage<platform::DesktopNotifications>(notifications_);
        })
        .plugin(
            [this](DesktopApp& app) { app.states().manage<platform::AutostartEntry>(autostart_); })
        .plugin([this](DesktopApp& app) {
          app.states().manage<UpdaterPlugin>(make_updater_plugin(
              app.context(), platform::make_program_file(dir_ / "morvik"), app.args()));
        });
    pieces_ = add_shell(builder, deps);
    return builder.build(std::make_shared<const AppContext>(std::move(*context)),
                         {.args = std::move(args),
                          .factory = [this, tray_host](platform::DesktopSpec spec)
                              -> std::expected<std::unique_ptr<platform::Desktop>, std::string> {
                            auto desktop =
                                std::make_unique<platform::test::FakeDesktop>(std::move(spec));
                            desktop->tray_host = tray_host;
                            fake_ = desktop.get();
                            return desktop;
                          },
                          .end_process = [this](int code) { ended_.set_value(code); }});
  }

  Settled call(const std::string& body) {
    std::promise<Settled> settled;
    auto answer = settled.get_future();
    fake_->spec.handlers.on_page_call({.window_label = "main", .local_ui = true, .body = body},
                                      std::make_unique<PromiseReply>(settled));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return answer.get();
  }

  std::vector<test::SignalRequest> reports() const {
    return signal_.requests_to("/v1/client-error");
  }

  morvik::test::FakeSignalServer signal_;
  morvik::test::FakeMakerSite maker_;
  std::shared_ptr<platform::test::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::test::MemoryCredentialStore>();
  platform::test::MinisignSigner signer_;
  std::shared_ptr<RecordingNotifications> notifications_ =
      std::make_shared<RecordingNotifications>();
  std::shared_ptr<platform::test::MemoryAutostart> autostart_ =
      std::make_shared<platform::test::MemoryAutostart>();
  std::filesystem::path dir_;
  platform::test::FakeDesktop* fake_ = nullptr;
  std::shared_ptr<const ShellPieces> pieces_;
  std::promise<int> ended_;
};

TEST_F(SetupTest, UnconfiguredStartRegistersEveryStateAndAnswersThePage) {
  morvik::test::LogCapture log;
  auto app = build({});
  ASSERT_TRUE(app) << app.error();
  platform::StateStore& states = (*app)->states();
  auto shell = pieces_->state;
  ASSERT_TRUE(shell);
  EXPECT_TRUE(pieces_->page);
  EXPECT_TRUE(shell->reporter);
  ASSERT_TRUE(shell->core);
  EXPECT_FALSE(*shell->core->lock()) << "the runner slot is empty";
  EXPECT_TRUE(shell->notifier);
  ASSERT_TRUE(shell->scheduler);
  EXPECT_FALSE(shell->scheduler->auto_rebalance.load());
  EXPECT_EQ(shell->reporter->app_version(), "0.3.7");
  // The framework's store holds what the framework hands out; the shell's pieces are given to
  // whatever uses them when set-up makes them.
  EXPECT_TRUE(states.get<UpdaterPlugin>());
  EXPECT_TRUE(states.get<platform::AutostartEntry>());
  EXPECT_TRUE(states.get<platform::DesktopNotifications>());
  EXPECT_FALSE(states.get<ShellState>());
  EXPECT_FALSE(states.get<CoreState>());
  EXPECT_FALSE(states.get<SchedulerShared>());
  ASSERT_TRUE(fake_->tray_);
  EXPECT_TRUE(fake_->main_window.visible());

  const Settled state = call(R"({"cmd":"get_app_state"})");
  ASSERT_TRUE(state.resolved) << state.text;
  EXPECT_EQ(nlohmann::json::parse(state.text)["state"], "unconfigured");
  const Settled run = call(R"({"cmd":"trigger_manual_run"})");
  EXPECT_FALSE(run.resolved);
  EXPECT_EQ(run.text,
            "설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다");
  const Settled unknown = call(R"({"cmd":"no_such_command"})");
  EXPECT_EQ(unknown.text, "Command no_such_command not found");
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(log.text().find("트레이 생성 실패"), std::string::npos);
}

TEST_F(SetupTest, HiddenStartNeedsTheSwitchTheExactArgumentAndATray) {
  const struct {
    const char* settings;
    std::vector<std::string> args;
    bool tray_host;
    bool hidden;
  } cases[] = {
      {R"({"auto_rebalance": true})", {"--hidden"}, true, true},
      {R"({"auto_rebalance": true})", {"--other", "--hidden"}, true, true},
      {R"({"auto_rebalance": false})", {"--hidden"}, true, false},
      {"", {"--hidden"}, true, false},
      {R"({"auto_rebalance": true})", {"--hidden=1"}, true, false},
      {R"({"auto_rebalance": true})", {"--hiddenx", "-hidden", "--HIDDEN"}, true, false},
      {R"({"auto_rebalance": true})", {}, true, false},
      {R"({"auto_rebalance": true})", {"--hidden"}, false, false},  // no tray to come back by
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " " + (c.args.empty() ? "" : c.args.back()));
    std::filesystem::remove(dir_ / "settings.json");
    if (*c.settings) write_settings(c.settings);
    morvik::test::LogCapture log;
    auto app = build(c.args, c.tray_host);
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(fake_->main_window.visible(), !c.hidden);
    // No notification area is no fault: said once as information, never as a warning.
    EXPECT_EQ(log.text().find("트레이 생성 실패"), std::string::npos);
    EXPECT_EQ(log.text().find(kNoTrayLine) != std::string::npos, !c.tray_host);
  }
}

TEST_F(SetupTest, UnreadableSettingsStopStartUpWithOneStartupReport) {
  write_settings(R"({"server_url": "https://signal.example", "auto_rebalance": tru)");
  auto app = build({});
  ASSERT_FALSE(app);
  EXPECT_TRUE(
      app.error().starts_with("설정 훅 실패: 셸 설정 저장/조회 오류: settings.json 파싱 실패"))
      << app.error();
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  const auto report = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(report["source"], "startup");
  EXPECT_EQ(report["app_version"], "0.3.7");
  EXPECT_TRUE(report["message"].get<std::string>().starts_with("셸 설정 저장/조회 오류: "));
}

TEST_F(SetupTest, ClosingHidesWhileTheSwitchIsOnAndTheTrayIsThereElseEndsAfterTheRun) {
  auto app = build({});
  ASSERT_TRUE(app) << app.error();
  auto scheduler = pieces_->state->scheduler;
  auto core = pieces_->state->core;

  // Switched on after start-up (as the page does): the next close only hides the window.
  scheduler->auto_rebalance.store(true);
  EXPECT_FALSE(fake_->spec.handlers.on_close_requested("main"));
  EXPECT_FALSE(fake_->main_window.visible());
  EXPECT_FALSE((*app)->exiting());
  fake_->spec.handlers.on_tray_menu("open");
  EXPECT_TRUE(fake_->main_window.visible());

  // Switched off while a run holds the runner slot: the window stays, the process waits.
  scheduler->auto_rebalance.store(false);
  auto running = std::make_unique<CoreState::Guard>(core->lock_ignoring_poison());
  EXPECT_FALSE(fake_->spec.handlers.on_close_requested("main"));
  EXPECT_TRUE(fake_->main_window.visible());
  auto ended = ended_.get_future();
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  running.reset();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(ended.get(), 0);
  EXPECT_TRUE(fake_->questions.empty());
}

TEST_F(SetupTest, ClosingWithoutATrayEndsEvenWithTheSwitchOn) {
  write_settings(R"({"auto_rebalance": true})");
  auto app = build({}, /*tray_host=*/false);
  ASSERT_TRUE(app) << app.error();
  EXPECT_FALSE(fake_->spec.handlers.on_close_requested("main"));
  auto ended = ended_.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(ended.get(), 0);
}

// Without a tray, closing with the switch on would end the automatic runs: the user is asked once,
// and only a yes ends the program. With the switch off or a tray there, nothing is asked.
TEST_F(SetupTest, ClosingWithoutATrayAsksBeforeEndingTheAutomaticRuns) {
  const struct {
    const char* name;
    bool auto_rebalance;
    bool tray_host;
    bool answer;
    bool asked;
    bool ends;
  } cases[] = {
      {"switch on, no tray, yes", true, false, true, true, true},
      {"switch on, no tray, no", true, false, false, true, false},
      {"switch off, no tray", false, false, true, false, true},
      {"switch on, tray", true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings(c.auto_rebalance ? R"({"auto_rebalance": true})" : "{}");
    ended_ = std::promise<int>();
    auto app = build({}, c.tray_host);
    ASSERT_TRUE(app) << app.error();
    fake_->confirm_answer = c.answer;
    EXPECT_FALSE(fake_->spec.handlers.on_close_requested("main"));
    EXPECT_EQ(fake_->questions, c.asked
                                    ? std::vector<std::string>{std::string(kNoTrayCloseQuestion)}
                                    : std::vector<std::string>{});
    EXPECT_EQ((*app)->exiting(), c.ends);
    auto ended = ended_.get_future();
    if (c.ends) {
      ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_EQ(ended.get(), 0);
    } else {
      // Kept: shown after a no, hidden to the tray with one.
      EXPECT_EQ(fake_->main_window.visible(), !c.tray_host);
    }
  }
}

// Quitting while a run holds the runner slot, by each road that quits: the window stays as it was
// and the user is told the program ends after the run; meanwhile "open" and the icon show the
// window, a second close or quit does nothing, the page's commands are refused but its state poll
// answers at once (this world is not configured, and a held slot does not make it so); the
// process ends, with 0, once the run releases the slot.
TEST_F(SetupTest, QuitDuringARunKeepsTheWindowAndEndsAfterTheRun) {
  const struct {
    const char* name;
    bool window_hidden;  // closed into the tray before
    std::function<void(platform::test::FakeDesktop&)> quit;
  } cases[] = {
      {"tray quit", false,
       [](platform::test::FakeDesktop& d) { d.spec.handlers.on_tray_menu("quit"); }},
      {"tray quit while hidden", true,
       [](platform::test::FakeDesktop& d) { d.spec.handlers.on_tray_menu("quit"); }},
      {"close with the switch off", false,
       [](platform::test::FakeDesktop& d) {
         EXPECT_FALSE(d.spec.handlers.on_close_requested("main"));
       }},
      {"the system ends the session", false,
       [](platform::test::FakeDesktop& d) { EXPECT_FALSE(d.spec.handlers.on_end_session()); }},
      {"the system ends the session while hidden", true,
       [](platform::test::FakeDesktop& d) { EXPECT_FALSE(d.spec.handlers.on_end_session()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings("{}");
    ended_ = std::promise<int>();
    {
      std::lock_guard lock(notifications_->mutex);
      notifications_->shown.clear();
    }
    auto app = build({});
    ASSERT_TRUE(app) << app.error();
    if (c.window_hidden) fake_->main_window.hide();
    auto core = pieces_->state->core;
    auto running = std::make_unique<CoreState::Guard>(core->lock_ignoring_poison());

    c.quit(*fake_);
    EXPECT_TRUE((*app)->exiting());
    EXPECT_EQ(fake_->main_window.visible(), !c.window_hidden) << "the window is left as it was";
    {
      std::lock_guard lock(notifications_->mutex);
      EXPECT_EQ(notifications_->shown,
                std::vector<std::string>{"Morvik\n실행 중인 리밸런싱이 끝나면 종료합니다"});
    }

    fake_->spec.handlers.on_tray_menu("open");
    EXPECT_TRUE(fake_->main_window.visible());
    fake_->main_window.hide();
    fake_->spec.handlers.on_tray_icon(platform::TrayIconEvent::PrimaryRelease);
    EXPECT_TRUE(fake_->main_window.visible());
    EXPECT_FALSE(fake_->spec.handlers.on_close_requested("main"));
    EXPECT_TRUE(fake_->main_window.visible()) << "a second close keeps the window";
    fake_->spec.handlers.on_tray_menu("quit");
    EXPECT_FALSE(fake_->spec.handlers.on_end_session());

    const Settled run = call(R"({"cmd":"trigger_manual_run"})");
    EXPECT_FALSE(run.resolved);
    EXPECT_EQ(run.text, "Morvik을 종료하는 중이라 새 명령을 받지 않습니다");
    const Settled ip = call(R"({"cmd":"get_public_ip"})");
    EXPECT_EQ(ip.text, "Morvik을 종료하는 중이라 새 명령을 받지 않습니다");
    const Settled state = call(R"({"cmd":"get_app_state"})");
    ASSERT_TRUE(state.resolved) << state.text;
    EXPECT_EQ(nlohmann::json::parse(state.text)["state"], "unconfigured");

    auto ended = ended_.get_future();
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "not while the run goes on";
    running.reset();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0);
    std::lock_guard lock(notifications_->mutex);
    EXPECT_EQ(notifications_->shown.size(), 1u) << "told once";
  }
}

// A sign-in being stored when the user quits: the process ends only once it is stored, so that no
// token is left half-written beside a server that did not issue it.
TEST_F(SetupTest, QuitWhileASignInIsStoredEndsOnceItIsStored) {
  auto app = build({});
  ASSERT_TRUE(app) << app.error();
  std::unique_lock storing(credentials_lock());
  fake_->spec.handlers.on_tray_menu("quit");
  auto ended = ended_.get_future();
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "ended while a sign-in was being stored";
  storing.unlock();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(ended.get(), 0);
}

// Stored tokens that the server in the settings did not issue (a sign-in cut off before its
// settings were written): the program starts without an engine, sends no token, and asks the user
// in one sentence to sign in again.
TEST_F(SetupTest, TokensOfAnotherServerStartWithoutAnEngineAndAskForASignIn) {
  morvik::test::FakeSignalServer custom;
  write_settings(R"({"server_url": ")" + custom.url() + R"(", "token_storage": "keyring"})");
  credentials_->put("morvik", "subscription-token",
                    token_entry_text(signal_.url(), signal_.access_token()));
  credentials_->put("morvik", "subscription-refresh-token", custom.refresh_token());
  auto app = build({});
  ASSERT_TRUE(app) << app.error();
  const Settled state = call(R"({"cmd":"get_app_state"})");
  ASSERT_TRUE(state.resolved) << state.text;
  EXPECT_EQ(nlohmann::json::parse(state.text)["state"], "unconfigured");
  EXPECT_TRUE(custom.requests().empty());
  {
    std::lock_guard lock(notifications_->mutex);
    EXPECT_EQ(notifications_->shown, std::vector<std::string>{"Morvik 구독 인증 필요\n" +
                                                              std::string(kTokensOfAnotherServer)});
  }
  EXPECT_TRUE(credentials_->value("morvik", "subscription-token")) << "nothing stored is lost";
  EXPECT_TRUE(credentials_->value("morvik", "subscription-refresh-token"));
  EXPECT_TRUE(reports().empty()) << "not a start-up failure";
}

// Quitting with nothing to wait for ends at once and tells nothing.
TEST_F(SetupTest, QuitWithoutARunEndsAtOnceWithoutANotification) {
  auto app = build({});
  ASSERT_TRUE(app) << app.error();
  fake_->spec.handlers.on_tray_menu("quit");
  auto ended = ended_.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(ended.get(), 0);
  std::lock_guard lock(notifications_->mutex);
  EXPECT_TRUE(notifications_->shown.empty());
}

// The system asks whether the session may end (before a log-off): it is asked to wait only while
// a run holds the runner slot, and the question ends nothing.
TEST_F(SetupTest, TheSessionEndWaitsOnlyForARunAndAskingEndsNothing) {
  auto app = build({});
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(fake_->spec.handlers.end_must_wait);
  EXPECT_FALSE(fake_->spec.handlers.end_must_wait());
  auto core = pieces_->state->core;
  {
    CoreState::Guard running(core->lock_ignoring_poison());
    EXPECT_TRUE(fake_->spec.handlers.end_must_wait());
  }
  EXPECT_FALSE(fake_->spec.handlers.end_must_wait());
  EXPECT_FALSE((*app)->exiting());
  auto ended = ended_.get_future();
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  std::lock_guard lock(notifications_->mutex);
  EXPECT_TRUE(notifications_->shown.empty());
}

TEST_F(SetupTest, NotifierTitlesEachKind) {
  auto app = build({});
  ASSERT_TRUE(app) << app.error();
  auto notifier = pieces_->state->notifier;
  ASSERT_TRUE(notifier->notify(core::NotifyKind::Rebalanced, "주문 체결 확인"));
  ASSERT_TRUE(notifier->notify(core::NotifyKind::Alert, ""));
  ASSERT_TRUE(notifier->notify(core::NotifyKind::Reauth, "다시 로그인"));
  EXPECT_EQ(notifications_->shown,
            (std::vector<std::string>{"Morvik 리밸런싱 완료\n주문 체결 확인", "Morvik 경보\n",
                                      "Morvik 구독 인증 필요\n다시 로그인"}));
}

}  // namespace
}  // namespace morvik::shell
