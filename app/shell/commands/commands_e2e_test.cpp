// The commands end to end, as the page drives them: sign-in by token and by the browser login
// (the browser double follows the fake signal server's redirect to the loopback callback), key
// registration, strategy, budget cap and both switches, a manual run and a retry, portfolio and
// positions, key discard, public address, feedback and a client error report. Against the fake
// exchange, the fake signal server, the fake maker's site, a real SQLite store and the real
// Secret Service (run under scripts/with-keyring.sh; skipped without it).

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/shell/testing/command_world.h"
#include "testing/fake_signal_server.h"

namespace morvik::shell {
namespace {

using core::NotifyKind;
using test::CommandWorld;
using test::ShownNotification;

constexpr char kExecutedDetail[] = "리밸런싱 주문이 체결 확인까지 완료되었습니다.";

class CommandsE2e : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::secret_service_missing()) GTEST_SKIP() << *why;
    w = std::make_unique<CommandWorld>(test::StoreKind::SecretService);
  }
  // Publishes a signed artifact of the strategy; returns its hash.
  std::string publish(const std::string& strategy,
                      std::vector<std::pair<std::string, std::string>> holdings,
                      std::optional<std::string> prev = std::nullopt) {
    morvik::test::ArtifactSpec artifact_spec;
    artifact_spec.strategy_id = strategy;
    artifact_spec.holdings = std::move(holdings);
    artifact_spec.prev_artifact_hash = std::move(prev);
    std::string payload = morvik::test::artifact_payload(artifact_spec);
    w->base.signal.set_artifact(strategy, payload);
    return core::compute_artifact_hash(payload);
  }

  std::unique_ptr<CommandWorld> w;
};

TEST_F(CommandsE2e, SignInRegisterRunAndDiscard) {
  auto& signal = w->base.signal;
  EXPECT_EQ(
      w->call("get_app_state"),
      R"({"configured":false,"state":"unconfigured","recovery_pending":0,"alarm":null,)"
      R"("auto_rebalance":false,"budget_cap_usdt":null,"last_cycle":null,"awaiting_sale":null})");

  // Sign-in by token: the URL is normalised, the token goes to the keyring only.
  EXPECT_EQ(w->call("set_subscription", {{"serverUrl", "  " + signal.url() + "///  "},
                                         {"token", signal.access_token()}}),
            R"({"server_url":")" + signal.url() + R"(","token_storage":"keyring"})");
  EXPECT_EQ(w->base.entry(kAccessTokenEntry), signal.access_token());
  EXPECT_EQ(w->base.settings_bytes().find(signal.access_token()), std::string::npos);
  EXPECT_FALSE(w->has_engine()) << "no exchange key yet";

  // The exchange key: checked with the exchange, stored, the account recorded, the engine built.
  EXPECT_EQ(w->call("register_api_key", w->base.key_args()),
            R"({"account_id":"12345678","masked_label":"1***8","perms":["read_only","trade"]})");
  EXPECT_EQ(w->base.entry(kApiKeyEntry), w->base.key_record());
  EXPECT_EQ(w->base.settings()->okx_account->account_id, "12345678");
  EXPECT_EQ(
      w->call("get_app_state"),
      R"({"configured":true,"state":"idle","recovery_pending":0,"alarm":null,)"
      R"("auto_rebalance":false,"budget_cap_usdt":null,"last_cycle":null,"awaiting_sale":null})");

  // The strategy, the budget cap and the switches.
  EXPECT_TRUE(
      w->call("set_strategy", {{"strategyId", "value_tilt_k10"}}).find(R"("active":true)") !=
      std::string::npos);
  EXPECT_EQ(w->call("set_budget_cap", {{"usdt", " 1000.000 "}}), R"("1000")");
  EXPECT_EQ(w->call("set_auto_rebalance", {{"enabled", true}}), "true");
  EXPECT_EQ(w->call("set_autostart", {{"enabled", true}}), "true");
  const auto saved = w->base.settings();
  EXPECT_EQ(saved->strategy_id, "value_tilt_k10");
  EXPECT_EQ(saved->budget_cap_usdt, "1000");
  EXPECT_EQ(saved->auto_rebalance, true);

  // A manual run of the chosen strategy's artifact.
  const std::string hash = publish("value_tilt_k10", {{"AAPL", "0.5"}, {"MSFT", "0.5"}});
  EXPECT_EQ(w->call("trigger_manual_run"), R"({"outcome":"executed","artifact_hash":")" + hash +
                                               R"(","detail":")" + kExecutedDetail +
                                               R"(","alarm":null,"awaiting_sale":null})");
  EXPECT_EQ(w->notifier->asked(),
            (std::vector<ShownNotification>{{NotifyKind::Rebalanced, kExecutedDetail}}));
  EXPECT_EQ(w->call("get_app_state"),
            R"({"configured":true,"state":"idle","recovery_pending":0,"alarm":null,)"
            R"("auto_rebalance":true,"budget_cap_usdt":"1000","last_cycle":{"at":)"
            R"("2024-03-05T10:00:00+00:00","trigger":"manual","outcome":"executed","detail":")" +
                std::string(kExecutedDetail) + R"("},"awaiting_sale":null})");

  // A retry with nothing unconfirmed behaves like a run.
  EXPECT_EQ(w->call("retry_pending_run"),
            R"({"outcome":"already_executed","artifact_hash":")" + hash +
                R"(","detail":null,"alarm":null,"awaiting_sale":null})");

  // Portfolio: exact decimal texts, every digit of their scale.
  w->base.exchange.set_balance("USDT", "10.500", "0", "10.500");
  w->base.exchange.set_total_eq("1010.2500");
  const std::string rows =
      R"([{"symbol":"AAPL","quantity":"5","value":"500","kind":"stock"},)"
      R"({"symbol":"MSFT","quantity":"10","value":"500","kind":"stock"},)"
      R"x({"symbol":"현금(USDT)","quantity":"10.500","value":"10.500","kind":"cash"}])x";
  EXPECT_EQ(w->call("get_portfolio"),
            R"({"positions":)" + rows + R"(,"total_equity":"1010.2500","currency":"USD"})");
  EXPECT_EQ(w->call("get_positions"), rows);

  // The key is discarded: keyring entry gone, slot empty.
  EXPECT_EQ(w->call("discard_api_key"), "null");
  EXPECT_FALSE(w->base.entry(kApiKeyEntry));
  EXPECT_NE(w->call("get_app_state").find(R"("configured":false,"state":"unconfigured")"),
            std::string::npos);
  EXPECT_EQ(w->call("get_portfolio"),
            "ERR:설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다");
  EXPECT_TRUE(w->panics.empty());
}

TEST_F(CommandsE2e, BrowserLoginFollowsTheRedirectToTheLoopbackCallback) {
  auto& signal = w->base.signal;
  w->browser->follow(true);
  w->state.login_timeout = std::chrono::seconds(30);  // bounds a broken test; the login ends first
  w->base.configure(true);  // an earlier sign-in to another session and a registered key
  signal.set_tokens("access-fresh", "refresh-fresh");

  EXPECT_EQ(w->call("begin_oauth"),
            R"({"server_url":")" + signal.url() + R"(","token_storage":"keyring"})");
  w->browser->wait_visits();
  EXPECT_EQ(w->browser->last_status(), 200) << "the callback page answered the browser";

  const auto opened = w->browser->opened();
  ASSERT_EQ(opened.size(), 1u);
  const auto authorize = signal.requests_to("/oauth/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  for (const char* key : {"redirect_uri", "code_challenge", "state"}) {
    EXPECT_TRUE(authorize[0].params.contains(key)) << key << " reached the server";
  }
  EXPECT_TRUE(std::regex_match(authorize[0].params.at("redirect_uri"),
                               std::regex(R"(http://127\.0\.0\.1:\d+/callback)")));
  // The tokens the code was exchanged for, in the keyring; the settings name the server.
  EXPECT_EQ(w->base.entry(kAccessTokenEntry), signal.access_token());
  EXPECT_EQ(w->base.entry(kRefreshTokenEntry), signal.refresh_token());
  const auto saved = w->base.settings();
  EXPECT_EQ(saved->server_url, signal.url());
  EXPECT_EQ(saved->token_storage, "keyring");
  EXPECT_FALSE(saved->token);
  EXPECT_TRUE(w->has_engine()) << "the key was registered before: a new engine is in the slot";
}

TEST_F(CommandsE2e, PublicAddressFeedbackAndClientErrorReport) {
  auto& signal = w->base.signal;
  EXPECT_EQ(w->invoke_on_runtime("get_public_ip").value(),
            OrderedJson::parse(R"({"ip":"203.0.113.7","is_ipv6":false})"));
  w->maker.set_myip_reply(200, R"({"ip":"2001:DB8:0:0:0:0:0:1"})");
  EXPECT_EQ(w->invoke_on_runtime("get_public_ip").value(),
            OrderedJson::parse(R"({"ip":"2001:db8::1","is_ipv6":true})"));

  auto trace = w->invoke_on_runtime(
      "submit_feedback",
      {{"category", " bug "}, {"message", "화면이 멈춰요"}, {"contact", nullptr}});
  ASSERT_TRUE(trace) << trace.error();
  EXPECT_TRUE(std::regex_match(trace->get<std::string>(), std::regex("[0-9a-f]{8}")));
  const auto feedback = signal.requests_to("/v1/feedback");
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_NE(feedback[0].body.find(R"("category":"bug")"), std::string::npos) << feedback[0].body;

  auto first = w->invoke("report_client_error", {{"source", "ui:error"}, {"message", "x is null"}});
  auto again = w->invoke("report_client_error", {{"source", "ui:error"}, {"message", "x is null"}});
  ASSERT_TRUE(first && again);
  EXPECT_TRUE(std::regex_match(first->get<std::string>(), std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(*first, *again) << "a repeat inside the duplicate window answers the earlier id";
  EXPECT_EQ(signal.requests_to("/v1/client-error").size(), 1u);
}

}  // namespace
}  // namespace morvik::shell
