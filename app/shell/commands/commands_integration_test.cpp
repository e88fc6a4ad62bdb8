// The commands' own rules over loopback with the in-memory credential store (which can be told
// to fail): URL and token checks, the refresh token of another server, key registration that
// fails part way, key discard, feedback checks, reports whose thread cannot start, the public
// address, the budget cap, the switches, the backtest curve through the one token holder, run
// outcomes, and a manual run while an automatic one holds the runner slot.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/store/account_masked.h"
#include "app/core/store/store.h"
#include "app/core/testing/engine_world.h"
#include "app/shell/engine_assembly.h"
#include "app/shell/scheduler/scheduler.h"
#include "app/shell/testing/command_world.h"
#include "base/testing/log_capture.h"
#include "brokers/okx/testing/fake_exchange_credentials.h"
#include "platform/testing/inline_runtime.h"
#include "testing/fake_signal_server.h"
#include "testing/loopback_server.h"

namespace morvik::shell {
namespace {

namespace fs = std::filesystem;
using core::NotifyKind;
using platform::test::MemoryCredentialStore;
using test::CommandWorld;
using test::ShownNotification;
using Op = MemoryCredentialStore::Operation;

const std::string kSettingsError = "셸 설정 저장/조회 오류: ";

std::string publish(CommandWorld& w, std::vector<std::pair<std::string, std::string>> holdings,
                    std::optional<std::string> prev = std::nullopt) {
  morvik::test::ArtifactSpec artifact_spec;
  artifact_spec.holdings = std::move(holdings);
  artifact_spec.prev_artifact_hash = std::move(prev);
  const std::string payload = morvik::test::artifact_payload(artifact_spec);
  w.base.signal.set_artifact(artifact_spec.strategy_id, payload);
  return core::compute_artifact_hash(payload);
}

// Signed in, key registered, account recorded, and the engine assembled into the slot.
void configure_with_engine(CommandWorld& w) {
  w.base.configure(true);
  auto engine = assemble_runner(w.state.env, w.base.dir.path());
  ASSERT_TRUE(engine && *engine) << (engine ? "not configured" : engine.error().text());
  auto slot = w.state.core->lock();
  ASSERT_TRUE(slot);
  slot->replace(std::move(*engine));
}

// Puts an engine in the slot whose exchange transport lets the test act before each request.
void put_hooked_engine(CommandWorld& w, core::test::HookedTransport** hook) {
  auto transport = brokers::okx::OkxHttpTransport::create(w.base.exchange.base_url());
  ASSERT_TRUE(transport);
  auto hooked = std::make_unique<core::test::HookedTransport>(std::move(*transport));
  *hook = hooked.get();
  auto client = core::SignalClient::create(w.base.signal.url(), SecretString("access-0"));
  ASSERT_TRUE(client);
  auto engine = core::RebalanceRunner::create(
      w.base.dir.path() / "morvik.db",
      brokers::okx::OkxBroker(std::move(hooked),
                              brokers::okx::test::fake_exchange_credentials(w.base.exchange),
                              system_clock(), w.base.sleeper),
      std::move(*client), w.base.signal.signer().public_key(),
      AccountMasked{"12345678", "okx", "1***8", "okx-api-key"});
  ASSERT_TRUE(engine) << engine.error().text();
  auto slot = w.state.core->lock();
  slot->replace(std::make_unique<core::RebalanceRunner>(std::move(*engine)));
}

TEST(SetSubscriptionTest, ServerUrlAndTokenRules) {
  struct Case {
    std::string url;
    std::string token;
    std::string answer;  // the saved URL, or the error's inner text
    bool ok;
  };
  const std::string scheme = "server_url은 http:// 또는 https:// 로 시작해야 한다";
  const std::string host = "server_url 호스트가 비어 있다";
  const std::string clear_text =
      "server_url이 http:// 이면 이 컴퓨터(127.0.0.1, localhost)의 서버만 쓸 수 있다 — https:// "
      "주소를 입력해야 한다";
  const std::vector<Case> cases = {
      {"  https://signal.example.test/v2///  ", "tok", "https://signal.example.test/v2", true},
      {"http://127.0.0.1:8080/", "tok", "http://127.0.0.1:8080", true},
      {"http://localhost:9/x", "tok", "http://localhost:9/x", true},
      {"http://[::1]:5", "tok", "http://[::1]:5", true},
      {"https://a.example/path with space", "tok", "https://a.example/path with space", true},
      {"http://", "tok", scheme, false},
      {"https:///", "tok", scheme, false},
      {"HTTPS://a.example", "tok", scheme, false},
      {"ftp://a.example", "tok", scheme, false},
      {"https:///path", "tok", host, false},
      {"https://?q", "tok", host, false},
      {"https://#f", "tok", host, false},
      {"https://a b.example", "tok", host, false},
      {"https://a\u3000b.example", "tok", host, false},
      {"https://a.example/\x01", "tok", "server_url에 제어 문자가 있다", false},
      {"http://signal.example.test", "tok", clear_text, false},
      {"http://127.0.0.1.evil.example", "tok", clear_text, false},
      {"https://a.example", " \t ", "구독 토큰이 비어 있다", false},
      {"https://a.example", "ab\ncd", "구독 토큰에 제어 문자가 있다", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.token);
    CommandWorld w;
    w.base.put(kRefreshTokenEntry, "refresh-old");
    auto r = w.invoke("set_subscription", {{"serverUrl", c.url}, {"token", c.token}});
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["server_url"], c.answer);
      EXPECT_EQ(w.base.settings()->server_url, c.answer);
      EXPECT_EQ(w.base.entry(kAccessTokenEntry), c.token);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kSettingsError + c.answer);
      EXPECT_FALSE(w.base.settings()) << "no settings file written";
      EXPECT_FALSE(w.base.entry(kAccessTokenEntry));
      EXPECT_EQ(w.base.entry(kRefreshTokenEntry), "refresh-old");
    }
  }
}

TEST(SetSubscriptionTest, TheRefreshTokenOfAnotherServerGoesOnlyWithAStoredChange) {
  {
    CommandWorld w;
    const std::string url = w.base.signal.url();
    w.base.configure();  // server_url = the fake's, refresh token stored
    // The same server: the refresh token stays.
    ASSERT_TRUE(w.invoke("set_subscription", {{"serverUrl", url + "/"}, {"token", "access-0"}}));
    EXPECT_EQ(w.base.entry(kRefreshTokenEntry), w.base.signal.refresh_token());
    // Another server: it goes.
    ASSERT_TRUE(
        w.invoke("set_subscription", {{"serverUrl", "https://other.example"}, {"token", "t2"}}));
    EXPECT_FALSE(w.base.entry(kRefreshTokenEntry));
    EXPECT_EQ(w.base.entry(kAccessTokenEntry), "t2");
    EXPECT_EQ(w.base.settings()->server_url, "https://other.example");
  }

  // Each step failing in turn for another server: the old server keeps its tokens and the
  // settings stay as they were, so the next expiry is still refreshed there.
  struct Case {
    std::string name;
    std::function<void(CommandWorld&)> break_it;
    std::string error;  // a part of the inner text
  };
  const std::vector<Case> cases = {
      {"the access token cannot be written",
       [](CommandWorld& w) { w.base.memory->fail(Op::Write, "locked"); }, "locked"},
      {"the settings cannot be written",
       [](CommandWorld& w) { fs::create_directory(w.base.dir.path() / "settings.json.tmp"); },
       "settings.json 쓰기 실패: "},
      {"the refresh token cannot be deleted",
       [](CommandWorld& w) { w.base.memory->fail(Op::Remove, "locked"); },
       "이전 서버의 refresh 토큰 삭제 실패: locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandWorld w;
    const std::string url = w.base.signal.url();
    w.base.configure();
    const std::string settings_before = w.base.settings_bytes();
    c.break_it(w);
    auto refused =
        w.invoke("set_subscription", {{"serverUrl", "https://other.example"}, {"token", "t2"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(kSettingsError)) << refused.error();
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
    EXPECT_EQ(w.base.entry(kRefreshTokenEntry), w.base.signal.refresh_token());
    EXPECT_EQ(w.base.settings_bytes(), settings_before);
    EXPECT_EQ(w.base.settings()->server_url, url);
    // A token written before a later step failed is put back.
    EXPECT_EQ(w.base.entry(kAccessTokenEntry), w.base.signal.access_token());
  }
}

TEST(RegisterApiKeyTest, AKeyThatMayWithdrawIsRefusedAndNothingChanges) {
  CommandWorld w;
  configure_with_engine(w);
  const std::string key_before = *w.base.entry(kApiKeyEntry);
  w.base.exchange.set_account_config(
      {{"acctId", "87654321"}, {"type", "1"}, {"perm", "read_only,withdraw,trade"}});
  auto r = w.invoke("register_api_key", w.base.key_args());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "키 등록/폐기 오류: 출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 "
            "(perm=read_only,withdraw,trade)");
  EXPECT_EQ(w.base.entry(kApiKeyEntry), key_before);
  EXPECT_EQ(w.base.settings()->okx_account->account_id, "12345678");
  EXPECT_TRUE(w.has_engine()) << "the engine in the slot is left as it was";
}

TEST(RegisterApiKeyTest, AnAccountThatCannotBeRecordedPutsTheEarlierKeyBack) {
  CommandWorld w;
  configure_with_engine(w);
  const std::string earlier =
      R"({"api_key":"old-key","passphrase":"old-pass","secret":"old-secret"})";
  w.base.put(kApiKeyEntry, earlier);
  // The new account's database file cannot be created: a folder stands in its place.
  const AccountMasked next{"87654321", "okx", "8***1", "okx-api-key"};
  fs::create_directories(core::store::account_db_path(w.base.dir.path() / "morvik.db", next));
  w.base.exchange.set_account_config(
      {{"acctId", "87654321"}, {"type", "1"}, {"perm", "read_only,trade"}});

  auto r = w.invoke("register_api_key", w.base.key_args());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("코어 오류: 저장소: ")) << r.error();
  // Old key, old account: still one pair.
  EXPECT_EQ(w.base.entry(kApiKeyEntry), earlier);
  EXPECT_EQ(w.base.settings()->okx_account->account_id, "12345678");
}

TEST(DiscardApiKeyTest, DeletesTheKeyThenEmptiesTheSlot) {
  CommandWorld w;
  configure_with_engine(w);
  w.base.memory->fail(Op::Remove, "denied");
  EXPECT_EQ(w.call("discard_api_key"), "ERR:키 등록/폐기 오류: 키체인 삭제 실패: denied");
  EXPECT_TRUE(w.has_engine());
  w.base.memory->clear_failure(Op::Remove);
  w.base.memory->fail(Op::Open, "bad name");
  EXPECT_EQ(w.call("discard_api_key"), "ERR:키 등록/폐기 오류: 키체인 진입 실패: bad name");
  w.base.memory->clear_failure(Op::Open);

  EXPECT_EQ(w.call("discard_api_key"), "null");
  EXPECT_FALSE(w.base.entry(kApiKeyEntry));
  EXPECT_FALSE(w.has_engine());
  EXPECT_EQ(w.call("discard_api_key"), "null") << "no key stored counts as deleted";
  EXPECT_TRUE(w.base.settings()->okx_account) << "settings are not touched";
}

TEST(FeedbackTest, CategoryThenMessageAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string category, message, error;  // error "": sent
  };
  const std::vector<Case> cases = {
      {"Bug", "m", "잘못된 분류"},
      {"", "m", "잘못된 분류"},
      {"question", "m", "잘못된 분류"},
      {"bugs", " \n\t ", "잘못된 분류"},
      {" inquiry ", " \n\t\u3000", "내용을 입력하세요"},
      {"\u3000bug\n", "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category + "|" + c.message);
    CommandWorld w;
    auto r =
        w.invoke_on_runtime("submit_feedback", {{"category", c.category}, {"message", c.message}});
    const auto sent = w.base.signal.requests_to("/v1/feedback");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_NE(sent[0].body.find(R"("category":"bug")"), std::string::npos);
      EXPECT_NE(sent[0].body.find(R"("contact":null)"), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "문의/버그 신고 전송 실패: " + c.error);
      EXPECT_TRUE(sent.empty());
    }
  }
  CommandWorld w;
  w.base.signal.set_report_status(500);
  auto failed = w.invoke_on_runtime("submit_feedback", {{"category", "bug"}, {"message", "m"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "문의/버그 신고 전송 실패: 서버 응답 HTTP 500");
}

TEST(ReportClientErrorTest, AReportThreadThatCannotStartDropsTheReportOnly) {
  CommandWorld w;
  w.state.reporter = Telemetry::create(w.base.dir.path(), "0.3.7", w.base.signal.url(),
                                       TelemetryOptions{.spawn = [](std::function<void()>) {
                                         return false;  // no thread can be started
                                       }});
  auto first = w.invoke("report_client_error", {{"source", "ui:error"}, {"message", "a"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_string()) << "the trace id is still answered";
  EXPECT_TRUE(w.base.signal.requests_to("/v1/client-error").empty());
  EXPECT_TRUE(w.invoke("get_app_state")) << "the process goes on";
}

TEST(PublicIpTest, LookupFailuresAndABlockingPoolThatRefuses) {
  CommandWorld w;
  struct Case {
    int status;
    std::string body, error;
  };
  for (const Case& c : std::vector<Case>{
           {404, "", "서버 응답 HTTP 404"},
           {200, R"({"ip":"myhost.example"})", "응답 형식 오류 — IP가 아님"},
           {200, "not json", "응답 형식 오류 — IP가 아님"},
       }) {
    SCOPED_TRACE(c.body);
    w.maker.set_myip_reply(c.status, c.body);
    auto r = w.invoke_on_runtime("get_public_ip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "공인 IP 확인 실패: " + c.error);
  }
  auto refusing = std::make_shared<platform::test::InlineRuntime>();
  refusing->refuse_blocking = true;
  w.state.runtime = refusing;
  auto refused = w.invoke_on_runtime("get_public_ip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "공인 IP 확인 실패: 조회 작업을 시작하지 못함: 런타임이 작업을 받지 않음");
}

TEST(PublicIpTest, LookupsThatNeverHearBackHoldNoWorkerAndFeedbackIsAnswered) {
  // The maker's site takes the connection and the request and then says nothing, until the end.
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  morvik::test::LoopbackServer silent;
  silent.http().Get("/api/myip", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      ++arrived;
    }
    arrived_cv.notify_all();
    released.wait();
    res.set_content(R"({"ip":"203.0.113.7"})", "application/json");
  });
  silent.http().Get("/ready", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  silent.start("silent site");
  // One request before the two that come at once: the HTTP library sets up its own statics at
  // its first request, in code built without the thread sanitizer, which would otherwise see the
  // second worker read them without seeing the first worker's hand-over.
  ASSERT_TRUE(httplib::Client(silent.url()).Get("/ready"));

  CommandWorld w;  // the program's runtime: two workers and the blocking pool
  w.state.env.deployment.maker_site_url = silent.url();
  auto ask = [&](std::string_view command, const Json& args) {
    auto reply = std::make_shared<std::promise<InvokeReply>>();
    invoke_async(w.state, command, args,
                 [reply](InvokeReply r) { reply->set_value(std::move(r)); });
    return reply->get_future();
  };
  auto first = ask("get_public_ip", Json::object());
  auto second = ask("get_public_ip", Json::object());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived_cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 2; }))
        << "both lookups are waiting for the site";
  }

  auto feedback = ask("submit_feedback", {{"category", "bug"}, {"message", "화면이 멈춰요"}});
  const bool answered = feedback.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Neither lookup can have an answer yet: the site still holds both requests.
  const bool lookups_pending =
      first.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
      second.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(lookups_pending) << "the feedback was answered only after a lookup gave up";
  auto sent = feedback.get();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->is_string());
  EXPECT_EQ(w.base.signal.requests_to("/v1/feedback").size(), 1u);
  // The lookups end too, with the site's late answer or their own time-out.
  first.wait();
  second.wait();
}

TEST(BudgetCapTest, TheCapIsSavedThenShownThenGivenToTheEngine) {
  CommandWorld w;
  configure_with_engine(w);
  struct Case {
    Json usdt;
    std::string reply;  // JSON text, or the inner error
    bool ok;
  };
  const std::string not_number = "운용 한도는 숫자(USDT)로 입력하세요 — 예: 2500 또는 2,500";
  const std::string not_positive =
      "운용 한도는 0보다 커야 합니다 — 한도를 없애려면 비워 두세요 (예: 2,500)";
  const std::string misgrouped =
      "운용 한도는 쉼표나 띄어쓰기를 세 자리마다 넣어 입력하세요 — 예: 2,500 또는 1,000,000";
  const std::string grouped_fraction =
      "운용 한도는 소수점이 있으면 쉼표나 띄어쓰기 없이 입력하세요 — 예: 1000.5 또는 2,500";
  const std::string too_many_digits =
      "운용 한도는 너무 큰 수이거나 소수 자리가 너무 많습니다 — 예: 2,500 또는 1000.5";
  for (const Case& c : std::vector<Case>{
           {" 100.50 ", R"("100.5")", true},
           {"1000.000", R"("1000")", true},
           // As people type amounts: saved, shown and used as the amount they say.
           {"2,500", R"("2500")", true},
           {"２５００", R"("2500")", true},
           {"２,５００", R"("2500")", true},
           {"2 500", R"("2500")", true},
           {"2\u2009500", R"("2500")", true},
           {"2\u202F500", R"("2500")", true},
           {"2500 USDT", R"("2500")", true},
           {"１０００.５", R"("1000.5")", true},
           {"１,０００.５", grouped_fraction, false},
           {"0", not_positive, false},
           {"-5", not_positive, false},
           {"-0.1", not_positive, false},
           {"abc", not_number, false},
           {"1e3", not_number, false},
           {"2500 USD", not_number, false},
           {"12 34", misgrouped, false},
           {"2,50,0", misgrouped, false},
           {"25,00", misgrouped, false},
           {std::string(42, '9'), too_many_digits, false},
           {"   ", "null", true},
           {nullptr, "null", true},
       }) {
    SCOPED_TRACE(c.usdt.dump());
    ASSERT_TRUE(w.invoke("set_budget_cap", {{"usdt", "7"}}));
    auto r = w.invoke("set_budget_cap", {{"usdt", c.usdt}});
    std::optional<std::string> expected = std::string("7");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(compact_json(*r), c.reply);
      expected = r->is_null() ? std::nullopt : std::optional<std::string>(r->get<std::string>());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kSettingsError + c.reply);
    }
    EXPECT_EQ(w.base.settings()->budget_cap_usdt, expected);
    EXPECT_EQ(load_budget_cap(*w.state.scheduler), expected);
    auto slot = w.state.core->lock();
    ASSERT_TRUE(slot && *slot);
    const auto& cap = (*slot)->broker().client.budget_cap();
    EXPECT_EQ(cap ? std::optional<std::string>(decimal_text(cap->usdt())) : std::nullopt, expected);
  }
}

TEST(SwitchesTest, AFileThatCannotBeReadLeavesTheRunningStateAsItWas) {
  CommandWorld w;
  core::store::test::write_bytes(settings_path(w.base.dir.path()), "{");
  auto r = w.invoke("set_auto_rebalance", {{"enabled", true}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(kSettingsError + "settings.json 파싱 실패: ")) << r.error();
  EXPECT_FALSE(w.state.scheduler->auto_rebalance.load());
  EXPECT_FALSE(w.invoke("set_strategy", {{"strategyId", "value_tilt_k10"}}));
  EXPECT_FALSE(w.invoke("get_strategies"));
  EXPECT_EQ(core::store::test::file_bytes(settings_path(w.base.dir.path())), "{");

  EXPECT_EQ(w.call("set_strategy", {{"strategyId", "Composite_equal_k10"}}),
            "ERR:" + kSettingsError + "알 수 없는 전략: Composite_equal_k10");

  w.autostart->fail(platform::test::MemoryAutostart::Operation::Enable, "registry denied");
  EXPECT_EQ(w.call("set_autostart", {{"enabled", true}}),
            "ERR:자동실행 설정 실패: registry denied");
  w.autostart->fail(platform::test::MemoryAutostart::Operation::Enable, std::nullopt);
  w.autostart->fail(platform::test::MemoryAutostart::Operation::Query, "query denied");
  EXPECT_EQ(w.call("set_autostart", {{"enabled", true}}), "ERR:자동실행 설정 실패: query denied");
}

TEST(BacktestCurveTest, TheEnginesClientServesItSoARefreshNeverStrandsTheEngine) {
  CommandWorld w;
  EXPECT_EQ(w.call("get_backtest_curve", {{"strategyId", "nope"}}),
            "ERR:코어 오류: unknown strategy id");
  EXPECT_EQ(w.call("get_backtest_curve", {{"strategyId", "value_tilt_k10"}}),
            "ERR:설정이 완료되지 않음 — 구독 인증 후 곡선을 볼 수 있습니다.");

  configure_with_engine(w);
  auto& signal = w.base.signal;
  signal.set_curve("value_tilt_k10",
                   R"({"strategy_id":"value_tilt_k10","points":[{"as_of":"2024-01-03",)"
                   R"("equity":"1.0000"},{"as_of":"2024-01-04","equity":"1.0100"}]})");
  // The access token has expired: the curve's request refreshes the session once.
  signal.expire_access_token();
  EXPECT_EQ(w.call("get_backtest_curve", {{"strategyId", "value_tilt_k10"}}),
            R"({"strategy_id":"value_tilt_k10","points":[{"as_of":"2024-01-03","equity":)"
            R"("1.0000"},{"as_of":"2024-01-04","equity":"1.0100"}]})");
  EXPECT_EQ(signal.token_requests(), 1);
  EXPECT_EQ(w.call("get_backtest_curve", {{"strategyId", "momentum_only_k10"}}), "null");

  // The engine refreshed with the rotated pair: when the session expires again, its next run
  // refreshes with a refresh token the server still accepts.
  signal.expire_access_token();
  const std::string run = w.call("trigger_manual_run");
  EXPECT_NE(run.find(R"("outcome":"idle")"), std::string::npos) << run;
  EXPECT_EQ(signal.token_requests(), 2);
  EXPECT_EQ(w.base.entry(kRefreshTokenEntry), signal.refresh_token());
}

TEST(RunCommandsTest, AnUnconfirmedRunThenARetry) {
  CommandWorld w;
  w.base.configure(true);
  // An earlier run whose intent was never reconciled, as after a restart.
  const std::string earlier = "sha256:" + std::string(64, 'e');
  {
    auto store = core::store::Store::open_for_account(
        w.base.dir.path() / "morvik.db", AccountMasked{"12345678", "okx", "1***8", "okx-api-key"});
    ASSERT_TRUE(store);
    const std::vector<OrderIntent> targets = {{"AAPL", *Decimal::parse_plain("1")}};
    ASSERT_TRUE(store->append_intent(earlier, *parse_date("2024-03-04"), targets, w.time.now()));
  }
  configure_with_engine(w);
  const std::string hash = publish(w, {{"AAPL", "0.5"}, {"MSFT", "0.5"}});
  const std::string detail(kRecoveryRequiredDetail);
  EXPECT_EQ(detail.size(), 259u);
  EXPECT_EQ(w.call("trigger_manual_run"),
            R"({"outcome":"recovery_required","artifact_hash":null,"detail":")" + detail +
                R"(","alarm":null,"awaiting_sale":null})");
  EXPECT_EQ(w.notifier->asked(), (std::vector<ShownNotification>{{NotifyKind::Alert, detail}}));
  EXPECT_NE(w.call("get_app_state").find(R"("recovery_pending":1)"), std::string::npos);

  const std::string retried = w.call("retry_pending_run");
  EXPECT_EQ(retried,
            R"({"outcome":"executed","artifact_hash":")" + hash +
                R"(","detail":"리밸런싱 주문이 체결 확인까지 완료되었습니다.","alarm":null,)"
                R"("awaiting_sale":null})");
  EXPECT_NE(w.call("get_app_state").find(R"("trigger":"manual","outcome":"executed")"),
            std::string::npos);
}

TEST(RunCommandsTest, AnEngineErrorFailsTheCommandButIsRecordedAndNotified) {
  CommandWorld w;
  configure_with_engine(w);
  publish(w, {{"AAPL", "1"}});
  core::store::test::RawDb(
      core::store::account_db_path(w.base.dir.path() / "morvik.db",
                                   AccountMasked{"12345678", "okx", "1***8", "okx-api-key"}))
      .exec("ALTER TABLE intent_log RENAME TO intent_log_away");
  w.notifier->fail_with("ServiceUnknown");
  morvik::test::LogCapture log;
  auto r = w.invoke("trigger_manual_run");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("코어 오류: 저장소: ")) << r.error();
  const std::string state = w.call("get_app_state");
  EXPECT_NE(state.find(R"("trigger":"manual","outcome":"error","detail":"저장소: )"),
            std::string::npos)
      << state;
  ASSERT_EQ(w.notifier->asked().size(), 1u);
  EXPECT_EQ(w.notifier->asked()[0].kind, NotifyKind::Alert);
  EXPECT_NE(log.text().find("알림 발송 실패: 알림 전송 실패: ServiceUnknown"), std::string::npos);
}

// Holds the hooked engine's first exchange request until `release` is ready; `entered` is set
// once the request is held.
void hold_first_request(core::test::HookedTransport* hook, std::promise<void>& entered,
                        std::shared_future<void> release) {
  hook->before = [&entered, release, fired = false](uint64_t) mutable {
    if (fired) return;
    fired = true;
    entered.set_value();
    release.wait();
  };
}

// A thread that holds the runner slot, saying nothing of its use, until `release` is ready;
// returned once it holds it.
std::thread hold_slot_elsewhere(CommandWorld& w, std::shared_future<void> release) {
  std::promise<void> held;
  auto holding = held.get_future();
  std::thread holder([&w, held = std::move(held), release]() mutable {
    auto slot = w.state.core->lock();
    held.set_value();
    release.wait();
  });
  holding.wait();
  return holder;
}

// A configured world whose engine's transport throws at its first request.
void put_throwing_engine(CommandWorld& w) {
  w.base.configure(true);
  publish(w, {{"AAPL", "1"}});
  core::test::HookedTransport* hook = nullptr;
  put_hooked_engine(w, &hook);
  hook->before = [](uint64_t) { throw std::runtime_error("transport exploded"); };
}

TEST(RunCommandsTest, AManualRunThatThrowsIsAnErrorAndTheEngineIsBuiltAgain) {
  CommandWorld w;
  put_throwing_engine(w);

  EXPECT_EQ(w.call("trigger_manual_run"),
            "ERR:코어 오류: 예기치 못한 내부 오류로 실행이 중단되었습니다: transport exploded");
  EXPECT_EQ(w.panics, (std::vector<std::string>{"transport exploded"}));
  EXPECT_FALSE(w.state.core->poisoned());
  EXPECT_NE(w.call("get_app_state").find(R"("configured":true,"state":"idle")"), std::string::npos)
      << "a fresh engine from the store is in the slot";
  // The fresh engine has its own transport: the next run goes through.
  const std::string next = w.call("trigger_manual_run");
  EXPECT_EQ(next.find("ERR:"), std::string::npos) << next;
}

TEST(RunCommandsTest, AManualRunThatThrowsAndCannotBeRebuiltIsToldAndTheNextPassRebuilds) {
  CommandWorld w;
  put_throwing_engine(w);
  w.base.memory->fail(Op::Read, "locked");  // the new engine's tokens cannot be read

  const std::string reply = w.call("trigger_manual_run");
  EXPECT_EQ(reply,
            "ERR:코어 오류: 예기치 못한 내부 오류로 실행이 중단되었습니다: transport exploded");
  ASSERT_EQ(w.notifier->asked().size(), 2u);
  EXPECT_EQ(w.notifier->asked()[0].kind, NotifyKind::Alert);
  EXPECT_EQ(w.notifier->asked()[1].kind, NotifyKind::Alert);
  EXPECT_TRUE(w.notifier->asked()[1].message.starts_with(kSettingsError))
      << w.notifier->asked()[1].message;
  EXPECT_NE(w.notifier->asked()[1].message.find("locked"), std::string::npos);
  EXPECT_FALSE(w.has_engine());

  // The scheduler's next pass (the switch off) assembles it again and makes no run.
  w.base.memory->clear_failure(Op::Read);
  Scheduler(scheduler_deps(w.state, w.base.dir.path(), nullptr)).pass();
  EXPECT_TRUE(w.has_engine());
  EXPECT_NE(w.call("get_app_state").find(R"("trigger":"manual","outcome":"error")"),
            std::string::npos);
  EXPECT_EQ(w.notifier->asked().size(), 2u);
  const std::string next = w.call("trigger_manual_run");
  EXPECT_EQ(next.find("ERR:"), std::string::npos) << next;
}

TEST(RunCommandsTest, AManualRunWaitsForTheAutomaticOneAndTheStateAnswersAtOnce) {
  CommandWorld w;
  w.base.configure(true);
  publish(w, {{"AAPL", "0.5"}, {"MSFT", "0.5"}});
  // An engine whose exchange requests can be held at the first one.
  core::test::HookedTransport* hook = nullptr;
  put_hooked_engine(w, &hook);
  std::promise<void> entered, release;
  hold_first_request(hook, entered, release.get_future().share());
  w.state.scheduler->auto_rebalance = true;

  // Once the exchange is let go, each reading of the scheduler's clock takes a while, so that a
  // last cycle recorded after the slot is let go comes after the manual run's.
  struct SlowAfterRelease final : Clock {
    Clock* inner;
    std::atomic<bool> released{false};
    explicit SlowAfterRelease(Clock* c) : inner(c) {}
    UtcTime now() override {
      if (released) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return inner->now();
    }
  } slow_clock(w.state.env.clock);
  SchedulerDeps deps = scheduler_deps(w.state, w.base.dir.path(), nullptr);
  deps.clock = &slow_clock;
  std::thread automatic([&] { Scheduler(std::move(deps)).pass(); });
  entered.get_future().wait();

  // The automatic run holds the slot: the state answers without waiting for it.
  EXPECT_EQ(
      w.call("get_app_state"),
      R"({"configured":true,"state":"running","recovery_pending":0,"alarm":null,)"
      R"("auto_rebalance":true,"budget_cap_usdt":null,"last_cycle":null,"awaiting_sale":null})");
  auto manual = std::async(std::launch::async, [&] { return w.call("trigger_manual_run"); });
  slow_clock.released = true;
  release.set_value();
  automatic.join();
  const std::string reply = manual.get();
  EXPECT_NE(reply.find(R"("outcome":"already_executed")"), std::string::npos) << reply;
  EXPECT_NE(w.call("get_app_state").find(R"("trigger":"manual","outcome":"already_executed")"),
            std::string::npos);
  ASSERT_EQ(w.notifier->asked().size(), 1u);
  EXPECT_EQ(w.notifier->asked()[0].kind, NotifyKind::Rebalanced) << "the automatic run's";
}

// 10 AAPL and 10 USDT, the artifact AAPL 0.5 / MSFT 0.5, and the AAPL sale live past the fill
// polls: the MSFT buy waits for its proceeds.
struct SlowSaleWorld {
  SlowSaleWorld() {
    configure_with_engine(w);
    w.base.exchange.set_balance("USDT", "10", "0", "10");
    w.base.exchange.set_balance(brokers::okx::stock_token_ccy("AAPL"), "10", "0", "1000");
    hash = publish(w, {{"AAPL", "0.5"}, {"MSFT", "0.5"}});
    w.base.exchange.set_fill_script(kXAAPL, morvik::test::FillScript::stays_live());
  }
  // The exchange ends the AAPL sale: filled at its next state query, or cancelled now.
  void end_sale(bool filled) {
    w.base.exchange.with_account([&](morvik::test::FakeAccount& a) {
      for (auto& [id, order] : a.taken) {
        if (order.inst_id != kXAAPL) continue;
        if (filled) {
          order.script = morvik::test::FillScript::after_polls(0);
        } else {
          a.orders[id]["state"] = "canceled";
        }
      }
    });
  }
  std::string state() { return w.call("get_app_state"); }
  size_t error_reports() const { return w.base.signal.requests_to("/v1/client-error").size(); }

  inline static const std::string kXAAPL = brokers::okx::stock_token_inst_id("AAPL");
  CommandWorld w;
  std::string hash;
};

constexpr const char* kWaitingDetail =
    "AAPL 매도가 매수 시점까지 체결되지 않아 그 대금으로 살 MSFT 매수를 미뤘습니다 — 매도가 "
    "체결되면 다음 확인 때 그 대금으로 매수합니다.";
constexpr const char* kWaitingRecord = R"("awaiting_sale":{"sales":["AAPL"],"buys":["MSFT"]})";

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A sale slower than the fill wait is a state of its own: the run's answer and the state name the
// sale and the buys it pays for, with no alarm, no notification and no error report, through the
// automatic passes that find it still open, across a restart too. Only when the program cannot go
// on by itself (the sale cancelled) does the state lead to the reset.
TEST(RunCommandsTest, ASaleSlowerThanTheWaitIsAWaitUntilTheProgramCannotGoOnByItself) {
  {
    SlowSaleWorld s;
    CommandWorld& w = s.w;
    EXPECT_EQ(w.call("trigger_manual_run"),
              std::string(R"({"outcome":"verify_mismatch","artifact_hash":null,"detail":")") +
                  kWaitingDetail + R"(","alarm":null,)" + kWaitingRecord + "}");
    std::string state = s.state();
    EXPECT_TRUE(holds(state, R"("recovery_pending":1,"alarm":null,)")) << state;
    EXPECT_TRUE(holds(state, std::string(kWaitingRecord) + "}")) << state;

    // The automatic passes while the sale is open: still waiting, nothing told or reported.
    w.state.scheduler->auto_rebalance = true;
    for (int i = 0; i < 2; ++i) {
      Scheduler(scheduler_deps(w.state, w.base.dir.path(), nullptr)).pass();
      state = s.state();
      EXPECT_TRUE(holds(state, std::string(R"("trigger":"auto","outcome":"recovery_required",)") +
                                   R"("detail":")" + kWaitingDetail + R"("},)" + kWaitingRecord))
          << state;
    }
    EXPECT_EQ(w.notifier->asked(), std::vector<ShownNotification>{});
    EXPECT_EQ(s.error_reports(), 0u);

    // Once the sale has filled, a pass buys with its proceeds and the wait is over.
    s.end_sale(true);
    Scheduler(scheduler_deps(w.state, w.base.dir.path(), nullptr)).pass();
    state = s.state();
    EXPECT_TRUE(holds(state, R"("recovery_pending":0,)")) << state;
    EXPECT_TRUE(holds(state, R"("awaiting_sale":null})")) << state;
    EXPECT_TRUE(holds(state, R"("trigger":"auto","outcome":"executed)")) << state;
  }

  // The engine built again (a restart) while the sale is still open: the wait goes on, and a
  // reset asked for meanwhile is refused in one sentence of the program's rule, no error and no
  // error report; once the sale has filled a pass buys with its proceeds.
  {
    SlowSaleWorld s;
    CommandWorld& w = s.w;
    ASSERT_TRUE(holds(w.call("trigger_manual_run"), kWaitingRecord));
    configure_with_engine(w);
    std::string state = s.state();
    EXPECT_TRUE(holds(state, std::string(kWaitingRecord) + "}")) << state;
    EXPECT_EQ(w.call("retry_pending_run"),
              std::string(R"({"outcome":"reset_refused","artifact_hash":null,"detail":")") +
                  "거래소에 아직 끝나지 않은 주문이 있어 미확인 실행을 초기화하지 않음(AAPL) — "
                  "주문이 체결될 때까지 기다리거나 OKX에서 그 주문을 취소한 뒤 다시 시도하세요" +
                  R"(","alarm":null,)" + kWaitingRecord + "}");
    EXPECT_EQ(s.error_reports(), 0u);
    state = s.state();
    EXPECT_TRUE(holds(state, R"("recovery_pending":1,)")) << state;
    EXPECT_TRUE(holds(state, std::string(kWaitingRecord) + "}")) << state;
    s.end_sale(true);
    w.state.scheduler->auto_rebalance = true;
    Scheduler(scheduler_deps(w.state, w.base.dir.path(), nullptr)).pass();
    state = s.state();
    EXPECT_TRUE(holds(state, R"("recovery_pending":0,)")) << state;
    EXPECT_TRUE(holds(state, R"("trigger":"auto","outcome":"executed)")) << state;
    EXPECT_EQ(s.error_reports(), 0u);
  }

  const struct {
    const char* name;
    std::function<void(SlowSaleWorld&)> end;
  } cases[] = {
      {"the sale cancelled", [](SlowSaleWorld& s) { s.end_sale(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowSaleWorld s;
    CommandWorld& w = s.w;
    ASSERT_TRUE(holds(w.call("trigger_manual_run"), kWaitingRecord));
    c.end(s);
    const std::string detail(kRecoveryRequiredDetail);
    EXPECT_EQ(w.call("trigger_manual_run"),
              R"({"outcome":"recovery_required","artifact_hash":null,"detail":")" + detail +
                  R"(","alarm":null,"awaiting_sale":null})");
    const std::string state = s.state();
    EXPECT_TRUE(holds(state, R"("recovery_pending":1,)")) << state;
    EXPECT_TRUE(holds(state, R"("awaiting_sale":null})")) << state;
    // The program cannot go on by itself: the user is told.
    EXPECT_EQ(w.notifier->asked(), (std::vector<ShownNotification>{{NotifyKind::Alert, detail}}));
  }
}

// The state names what holds the engine: a holdings query waiting on the exchange is a query, not
// a run, and a holder that said nothing (a setting, a key) is busy; a manual run is running.
TEST(RunCommandsTest, TheStateNamesWhatHoldsTheEngine) {
  const struct {
    const char* command;
    const char* state;
  } cases[] = {
      {"get_portfolio", "querying"},
      {"get_positions", "querying"},
      {"trigger_manual_run", "running"},
  };
  const std::string tail =
      R"(","recovery_pending":0,"alarm":null,"auto_rebalance":false,"budget_cap_usdt":null,)"
      R"("last_cycle":null,"awaiting_sale":null})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    CommandWorld w;
    w.base.configure(true);
    publish(w, {{"AAPL", "1"}});
    core::test::HookedTransport* hook = nullptr;
    put_hooked_engine(w, &hook);
    std::promise<void> entered, release;
    hold_first_request(hook, entered, release.get_future().share());
    auto held = std::async(std::launch::async, [&] { return w.call(c.command); });
    entered.get_future().wait();
    EXPECT_EQ(w.call("get_app_state"),
              std::string(R"({"configured":true,"state":")") + c.state + tail);
    release.set_value();
    held.get();
    EXPECT_NE(w.call("get_app_state").find(R"("configured":true,"state":"idle")"),
              std::string::npos)
        << "the slot let go says what it was";
  }
  // A holder that says nothing of its use.
  CommandWorld w;
  configure_with_engine(w);
  std::promise<void> release;
  std::thread holder = hold_slot_elsewhere(w, release.get_future().share());
  EXPECT_EQ(w.call("get_app_state"), std::string(R"({"configured":true,"state":"busy)") + tail);
  release.set_value();
  holder.join();
}

// A slot held while it has no engine (a pass or a command looking into it) is no sign of a
// configured application: the state still says unconfigured, without waiting.
TEST(RunCommandsTest, AnEmptySlotHeldByAnotherThreadIsStillUnconfigured) {
  CommandWorld w;
  std::promise<void> release;
  std::thread holder = hold_slot_elsewhere(w, release.get_future().share());
  EXPECT_EQ(
      w.call("get_app_state"),
      R"({"configured":false,"state":"unconfigured","recovery_pending":0,"alarm":null,)"
      R"("auto_rebalance":false,"budget_cap_usdt":null,"last_cycle":null,"awaiting_sale":null})");
  release.set_value();
  holder.join();
}

}  // namespace
}  // namespace morvik::shell
