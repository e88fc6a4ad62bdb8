// The run engine end to end over loopback: the real exchange adapter against the fake exchange,
// the real signal client against the fake signal server, and a real SQLite store in a temporary
// folder. Every pause goes to a NoSleeper.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/core/engine_test_support.h"

namespace morvik::core::test {
namespace {

UtcTime at(const char* text) { return *parse_rfc3339(text); }

// Runs one statement on the database file beside the engine's connection.
void raw_sql(const EngineWorld& w, const std::string& sql) {
  store::testing::RawDb(store::account_db_path(w.db_path(), w.account)).exec(sql);
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.list("AAPL", "100", "100");
    w.list("MSFT", "50", "50");
    w.list("NVDA", "20", "20");
    w.set_usdt("1010");
  }

  // The world's engine, built once.
  RebalanceRunner& engine() {
    if (!engine_) engine_.emplace(w.must_engine());
    return *engine_;
  }
  void drop_engine() { engine_.reset(); }

  std::expected<CycleReport, CoreError> cycle(UtcTime now = test_now()) {
    auto r = engine().run_cycle(now);
    EXPECT_EQ(engine().phase(), RunPhase::Idle) << "every cycle ends at Idle";
    return r;
  }
  std::vector<store::IntentLogRow> log() { return *w.open_store().read_intent_log(); }
  std::vector<std::string> unreconciled() { return *w.open_store().unreconciled_hashes(); }
  size_t artifact_fetches() { return w.signal.requests_to("/v1/artifact/latest").size(); }

  EngineWorld w;
  std::optional<RebalanceRunner> engine_;
};

const std::vector<std::pair<std::string, std::string>> kHalfHalf = {{"AAPL", "0.5"},
                                                                    {"MSFT", "0.5"}};

TEST_F(RunnerTest, NoArtifactIsIdleAndTouchesNothing) {
  EXPECT_EQ(engine().phase(), RunPhase::Idle) << "a new engine starts at Idle";
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "idle");
  EXPECT_FALSE(r->reconciled);
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(w.exchange.request_count(), 0u);
  EXPECT_FALSE(engine().pending_alarm());
}

TEST_F(RunnerTest, ExecutesRecordsAndThenReportsAlreadyExecuted) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  const UtcTime now = at("2024-03-05T10:00:00.120+00:00");
  auto r = cycle(now);
  ASSERT_TRUE(r) << r.error().text();
  OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "executed");
  EXPECT_EQ(report.artifact_hash, hash);
  EXPECT_EQ(report.notify_kind, NotifyKind::Rebalanced);

  auto rows = log();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event, "INTENT");
  EXPECT_EQ(rows[0].artifact_hash, hash);
  EXPECT_EQ(rows[0].effective_from, "2024-03-05");
  EXPECT_EQ(rows[0].targets_json,
            R"([{"symbol":"AAPL","target_weight":"0.5"},{"symbol":"MSFT","target_weight":"0.5"}])");
  EXPECT_EQ(rows[1].event, "RECONCILED");
  for (const auto& row : rows) EXPECT_EQ(row.committed_at, "2024-03-05T10:00:00.120+00:00");
  auto s = w.open_store();
  EXPECT_EQ(*s.strategy_anchor("composite_equal_k10"), hash);
  EXPECT_EQ(*s.legacy_chain_anchor(), hash);
  EXPECT_TRUE(engine().pending().empty());
  EXPECT_EQ(w.holding("AAPL"), dec("5"));
  EXPECT_EQ(w.holding("MSFT"), dec("10"));
  EXPECT_GT(w.sleeper.calls, 0u) << "order pauses go through the injected sleeper";

  const size_t orders = w.order_posts();
  auto again = cycle(now);
  ASSERT_TRUE(again);
  EXPECT_EQ(outcome_code(again), "already_executed");
  EXPECT_EQ(map_run_outcome(again->outcome).artifact_hash, hash);
  EXPECT_EQ(w.order_posts(), orders);
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(RunnerTest, DroppedSymbolsOfTheLastRunAreSoldAtWeightZero) {
  const std::string h1 = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  ASSERT_EQ(outcome_code(cycle()), "executed");

  const std::string h2 = w.publish(EngineWorld::artifact_spec({{"AAPL", "0.6"}, {"NVDA", "0.4"}},
                                                              h1, "2024-03-06", "2024-03-05"));
  auto r = cycle(at("2024-03-06T09:00:00+00:00"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "executed");
  auto targets = *w.open_store().intent_targets(h2);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].symbol, "AAPL");
  EXPECT_EQ(targets[0].target_weight.to_string(), "0.6");
  EXPECT_EQ(targets[1].symbol, "NVDA");
  EXPECT_EQ(targets[2].symbol, "MSFT");
  EXPECT_EQ(targets[2].target_weight.to_string(), "0");
  EXPECT_EQ(w.holding("MSFT"), Decimal());
  EXPECT_EQ(*w.open_store().strategy_anchor("composite_equal_k10"), h2);
}

// MSFT, dropped while the exchange briefly does not list it, cannot be sold (no order) and the
// run is confirmed; while MSFT is still held, every following run keeps it at weight zero, so the
// first one after it is listed again sells it. TSLA, the user's own holding that no run of the
// engine ever held, is never a target and never sold.
TEST_F(RunnerTest, ADroppedSymbolThatCouldNotBeSoldIsSoldByALaterRun) {
  w.list("AAPL", "100", "100", "0.01", "0.01");
  w.list("NVDA", "20", "20", "0.01", "0.01");
  w.list("TSLA", "10", "10");
  w.hold("TSLA", "3", "30");
  const std::string h1 = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  ASSERT_EQ(outcome_code(cycle()), "executed");
  ASSERT_EQ(w.holding("MSFT"), dec("10"));

  auto listed = [&](bool on) {
    if (on) {
      w.list("MSFT", "50", "50");
    } else {
      w.exchange.with_account([](FakeAccount& a) { return a.instruments.erase("XMSFT-USDT"); });
    }
  };
  auto run = [&](const std::string& prev, const char* day, const char* as_of) {
    const std::string h =
        w.publish(EngineWorld::artifact_spec({{"AAPL", "0.5"}, {"NVDA", "0.5"}}, prev, day, as_of));
    auto r = cycle(at((std::string(day) + "T09:00:00+00:00").c_str()));
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(outcome_code(r), "executed");
    return h;
  };
  auto symbols = [&](const std::string& hash) {
    std::vector<std::string> out;
    const auto targets = *w.open_store().intent_targets(hash);
    for (const auto& t : targets) out.push_back(t.symbol + "=" + t.target_weight.to_string());
    return out;
  };
  using Symbols = std::vector<std::string>;

  listed(false);
  const std::string h2 = run(h1, "2024-03-06", "2024-03-05");
  EXPECT_EQ(symbols(h2), (Symbols{"AAPL=0.5", "NVDA=0.5", "MSFT=0"}));
  EXPECT_EQ(engine().broker().client.intents().at("MSFT").outcome.kind,
            okx::IntentOutcome::Kind::NoOrder);
  EXPECT_EQ(w.holding("MSFT"), dec("10"));

  // Still not listed, and the engine restarted: the holdings alone keep it.
  drop_engine();
  const std::string h3 = run(h2, "2024-03-07", "2024-03-06");
  EXPECT_EQ(symbols(h3), (Symbols{"AAPL=0.5", "NVDA=0.5", "MSFT=0"}));
  EXPECT_EQ(w.holding("MSFT"), dec("10"));

  listed(true);
  const std::string h4 = run(h3, "2024-03-08", "2024-03-07");
  EXPECT_EQ(symbols(h4), (Symbols{"AAPL=0.5", "NVDA=0.5", "MSFT=0"}));
  EXPECT_EQ(w.holding("MSFT"), Decimal());

  // Sold: no longer a target, even though the user has bought some again since.
  w.hold("MSFT", "4", "200");
  const std::string h5 = run(h4, "2024-03-09", "2024-03-08");
  EXPECT_EQ(symbols(h5), (Symbols{"AAPL=0.5", "NVDA=0.5"}));
  EXPECT_EQ(w.holding("MSFT"), dec("4"));

  EXPECT_EQ(w.holding("TSLA"), dec("3"));
  for (const auto& row : log()) EXPECT_EQ(row.targets_json.find("TSLA"), std::string::npos);
  for (const auto& order : w.exchange.taken_orders()) EXPECT_NE(order.inst_id, "XTSLA-USDT");
}

// The exchange takes the fee of a buy in the token, so AAPL, bought and then dropped, keeps
// 0.00495 after its sell: less than one lot, which no order can ever sell.
class DustTest : public RunnerTest {
 protected:
  // Runs the first artifact (AAPL and MSFT) and publishes the second (MSFT and NVDA, so AAPL is
  // sold at weight zero); returns the second's hash.
  std::string buy_then_drop_aapl() {
    w.exchange.set_fee_rate("0.001");
    w.list("AAPL", "100", "100", "0.01", "0.01");
    const std::string h1 = w.publish(EngineWorld::artifact_spec(kHalfHalf));
    EXPECT_EQ(outcome_code(cycle()), "executed");
    EXPECT_EQ(w.holding("AAPL"), dec("5.04495"));
    return w.publish(EngineWorld::artifact_spec({{"MSFT", "0.5"}, {"NVDA", "0.5"}}, h1,
                                                "2024-03-06", "2024-03-05"));
  }
  // A later artifact runs as usual: the dust blocks nothing.
  void next_artifact_runs(const std::string& prev) {
    const size_t orders = w.order_posts();
    w.publish(EngineWorld::artifact_spec({{"MSFT", "1"}}, prev, "2024-03-07", "2024-03-06"));
    EXPECT_EQ(outcome_code(cycle(at("2024-03-07T09:00:00+00:00"))), "executed");
    EXPECT_GT(w.order_posts(), orders);
    EXPECT_TRUE(unreconciled().empty());
  }
};

TEST_F(DustTest, DustAfterADropSeenFilledWhilePollingConfirmsTheRun) {
  const std::string h2 = buy_then_drop_aapl();
  auto r = cycle(at("2024-03-06T09:00:00+00:00"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "executed") << map_run_outcome(r->outcome).detail.value_or("");
  EXPECT_EQ(w.holding("AAPL"), dec("0.00495"));
  EXPECT_EQ(engine().broker().client.intents().at("AAPL").outcome.kind,
            okx::IntentOutcome::Kind::DustLeft);
  EXPECT_FALSE(engine().pending_alarm());
  next_artifact_runs(h2);
}

TEST_F(DustTest, DustAfterADropSeenFilledByALaterReadBackSettlesTheRun) {
  const std::string h2 = buy_then_drop_aapl();
  // The orders fill at once, but no order state can be read during the run: the fills are seen
  // only by the settling step of the next cycle, which finds them filled and only dust held.
  w.exchange.fail_request("GET", kOrderPath, Fault::respond(500, "down"));
  auto r = cycle(at("2024-03-06T09:00:00+00:00"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "verify_mismatch");
  EXPECT_EQ(engine().pending(), std::vector<std::string>{h2});
  EXPECT_EQ(engine().broker().client.intents().at("AAPL").outcome.kind,
            okx::IntentOutcome::Kind::Unconfirmed);
  w.exchange.clear_faults();
  auto settled = cycle(at("2024-03-06T10:00:00+00:00"));
  ASSERT_TRUE(settled) << settled.error().text();
  ASSERT_TRUE(settled->reconciled);
  EXPECT_EQ(settled->reconciled->reconciled, std::vector<std::string>{h2});
  EXPECT_TRUE(unreconciled().empty());
  EXPECT_EQ(w.holding("AAPL"), dec("0.00495"));
  next_artifact_runs(h2);
}

TEST_F(RunnerTest, NotYetEffectiveArtifactWaitsWithoutAlarm) {
  const std::string hash =
      w.publish(EngineWorld::artifact_spec(kHalfHalf, std::nullopt, "2024-03-06", "2024-03-05"));
  auto r = cycle(at("2024-03-05T23:59:59+00:00"));
  ASSERT_TRUE(r);
  EXPECT_EQ(outcome_code(r), "idle");
  EXPECT_FALSE(engine().pending_alarm());
  EXPECT_TRUE(log().empty());

  auto later = cycle(at("2024-03-06T00:00:00+00:00"));
  ASSERT_TRUE(later);
  EXPECT_EQ(outcome_code(later), "executed");
}

TEST_F(RunnerTest, InvalidArtifactsLeaveAnAlarmAndPlaceNothing) {
  struct Case {
    const char* name;
    std::function<void(EngineWorld&)> publish;
    std::string text;  // exact, or a prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"signature over other bytes",
       [](EngineWorld& x) {
         auto artifact_spec = EngineWorld::artifact_spec(kHalfHalf);
         std::string payload = morvik::testing::artifact_payload(artifact_spec);
         auto sig = x.signal.signer().sign(payload + " ");
         x.signal.set_envelope(artifact_spec.strategy_id,
                               morvik::testing::artifact_envelope(payload, sig));
       },
       "아티팩트 서명 검증 실패 (A1)"},
      {"weights sum off",
       [](EngineWorld& x) {
         x.publish(
             EngineWorld::artifact_spec({{"AAPL", "0.333"}, {"MSFT", "0.333"}, {"NVDA", "0.333"}}));
       },
       "비중 합 0.999 ≠ 1 ± 0.0001 (A4)"},
      {"empty holdings", [](EngineWorld& x) { x.publish(EngineWorld::artifact_spec({})); },
       "holdings가 비어 있음 (A5)"},
      {"duplicate symbol",
       [](EngineWorld& x) {
         x.publish(EngineWorld::artifact_spec({{"AAPL", "0.5"}, {"AAPL", "0.5"}}));
       },
       "중복 심볼 AAPL (A5)"},
      {"as_of too old",
       [](EngineWorld& x) {
         x.publish(EngineWorld::artifact_spec(kHalfHalf, std::nullopt, "2024-03-05", "2024-03-02"));
       },
       "as_of 2024-03-02가 effective_from 2024-03-05보다 3일 오래됨 (허용: 1일, A7)"},
      {"schema version 2",
       [](EngineWorld& x) {
         auto artifact_spec = EngineWorld::artifact_spec(kHalfHalf);
         artifact_spec.schema_version = 2;
         x.publish(artifact_spec);
       },
       "지원하지 않는 schema_version 2 (지원: 1)"},
      {"empty symbol",
       [](EngineWorld& x) {
         x.publish(EngineWorld::artifact_spec({{"AAPL", "0.5"}, {"", "0.5"}}));
       },
       "심볼이 빈 문자열 (A5)"},
      {"zero weight",
       [](EngineWorld& x) {
         x.publish(EngineWorld::artifact_spec({{"AAPL", "0"}, {"MSFT", "1"}}));
       },
       "AAPL 비중이 0 이하 (A4)"},
      {"malformed previous hash",
       [](EngineWorld& x) { x.publish(EngineWorld::artifact_spec(kHalfHalf, "sha256:xyz")); },
       "prev_artifact_hash 형식 오류: sha256:xyz"},
      {"as_of after effective_from",
       [](EngineWorld& x) {
         x.publish(EngineWorld::artifact_spec(kHalfHalf, std::nullopt, "2024-03-05", "2024-03-06"));
       },
       "as_of 2024-03-06가 effective_from 2024-03-05보다 뒤임 (A7)"},
      {"weight as a JSON number",
       [](EngineWorld& x) {
         x.signal.set_artifact(
             "composite_equal_k10",
             R"({"schema_version":1,"strategy_id":"composite_equal_k10","as_of":"2024-03-04",)"
             R"("effective_from":"2024-03-05","holdings":[{"symbol":"AAPL","target_weight":1}],)"
             R"("generated_at":"2024-03-04T21:00:00+00:00","prev_artifact_hash":null})");
       },
       "아티팩트 JSON이 v1 스키마와 불일치: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld x;
    x.list("AAPL", "100", "100");
    x.set_usdt("1000");
    c.publish(x);
    RebalanceRunner e = x.must_engine();
    auto r = e.run_cycle(test_now());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(e.phase(), RunPhase::Idle);
    OutcomeReport report = map_run_outcome(r->outcome);
    EXPECT_EQ(report.code, "artifact_invalid");
    EXPECT_EQ(report.notify_kind, NotifyKind::Alert);
    ASSERT_TRUE(report.detail);
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(report.detail->starts_with(c.text)) << *report.detail;
    } else {
      EXPECT_EQ(*report.detail, c.text);
    }
    auto alarm = e.take_pending_alarm();
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->kind, AlarmKind::ArtifactInvalid);
    EXPECT_EQ(alarm->message, *report.detail);
    EXPECT_FALSE(e.pending_alarm()) << "taking the alarm leaves none";
    EXPECT_EQ(x.exchange.request_count(), 0u);
    EXPECT_TRUE(x.open_store().read_intent_log()->empty());
  }
}

TEST_F(RunnerTest, RollbackAndChainRules) {
  const std::string h1 = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  ASSERT_EQ(outcome_code(cycle()), "executed");
  const std::string other = "sha256:" + std::string(64, 'b');

  // Effective before the last confirmed run: refused (A6).
  w.publish(EngineWorld::artifact_spec(kHalfHalf, h1, "2024-03-04", "2024-03-03"));
  auto r = cycle();
  ASSERT_TRUE(r);
  EXPECT_EQ(map_run_outcome(r->outcome).detail,
            "effective_from 2024-03-04가 마지막 실행일 2024-03-05보다 과거임 — 롤백 거부 (A6)");
  EXPECT_EQ(engine().take_pending_alarm()->kind, AlarmKind::ArtifactInvalid);

  // Another declared predecessor on the same day as the last confirmed run: the break stands.
  w.publish(EngineWorld::artifact_spec({{"AAPL", "0.4"}, {"MSFT", "0.6"}}, other));
  r = cycle();
  ASSERT_TRUE(r);
  EXPECT_EQ(map_run_outcome(r->outcome).detail,
            "체인 불일치 — 선언 " + other + ", 로컬 앵커 " + h1 + " (A6)");

  // No declared predecessor although the strategy has an anchor.
  w.publish(EngineWorld::artifact_spec({{"AAPL", "0.3"}, {"MSFT", "0.7"}}));
  r = cycle();
  ASSERT_TRUE(r);
  EXPECT_EQ(map_run_outcome(r->outcome).detail,
            "로컬 앵커가 있는데 prev_artifact_hash가 없음 (A6)");

  // The same break on an artifact newer than every confirmed run is accepted.
  const std::string h3 =
      w.publish(EngineWorld::artifact_spec(kHalfHalf, other, "2024-03-06", "2024-03-05"));
  r = cycle(at("2024-03-06T08:00:00+00:00"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "executed");
  EXPECT_EQ(*w.open_store().strategy_anchor("composite_equal_k10"), h3);
  EXPECT_TRUE(log().size() == 4u);
}

TEST_F(RunnerTest, ChainBreakWithoutAnyConfirmedRunIsRefused) {
  const std::string anchor = "sha256:" + std::string(64, 'c');
  ASSERT_TRUE(w.open_store().set_anchor("composite_equal_k10", anchor));
  w.publish(EngineWorld::artifact_spec(kHalfHalf, "sha256:" + std::string(64, 'd')));
  auto r = cycle();
  ASSERT_TRUE(r);
  EXPECT_EQ(outcome_code(r), "artifact_invalid");
  EXPECT_TRUE(log().empty());
}

TEST_F(RunnerTest, MalformedStoredAnchorIsAnEngineError) {
  w.open_store();
  raw_sql(w,
          "INSERT INTO strategy_chain_anchor (strategy_id, artifact_hash) "
          "VALUES ('composite_equal_k10', 'sha256:short')");
  w.publish(EngineWorld::artifact_spec(kHalfHalf));
  auto r = cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(outcome_code(r), "error");
  EXPECT_EQ(r.error().text(), "아티팩트 검증: prev_artifact_hash 형식 오류: sha256:short");
}

TEST_F(RunnerTest, LegacyAnchorMovesToItsStrategyOnce) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  {
    auto s = w.open_store();
    std::vector<OrderIntent> targets = {{"AAPL", dec("0.5")}, {"MSFT", dec("0.5")}};
    ASSERT_TRUE(s.append_intent(hash, *parse_date("2024-03-05"), targets, test_now()));
    ASSERT_TRUE(s.mark_reconciled(hash, test_now()));
  }
  raw_sql(w, "INSERT INTO chain_anchor (id, artifact_hash) VALUES (1, '" + hash + "')");
  auto r = cycle();
  ASSERT_TRUE(r);
  EXPECT_EQ(outcome_code(r), "already_executed");
  auto s = w.open_store();
  EXPECT_EQ(*s.strategy_anchor("composite_equal_k10"), hash);
  EXPECT_FALSE(*s.legacy_anchor_if_unmigrated());
  EXPECT_EQ(w.exchange.request_count(), 0u);
}

TEST_F(RunnerTest, SignalServerFailuresAreSourceUnavailable) {
  struct Case {
    morvik::testing::SignalReply reply;
    std::string detail;  // exact, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {{500, "oops"}, "HTTP 500"},
      {{200, "<html>garbage</html>"}, "응답 계약 불일치(JSON): "},
      {{200, R"({"payload_b64":"e30=","signature_b64":"AAAA"})"}, "서명 길이 64바이트 아님"},
      {{200, R"({"payload_b64":"e30","signature_b64":"AAAA"})"}, "payload_b64 디코딩 실패: "},
  };
  w.publish(EngineWorld::artifact_spec(kHalfHalf));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    w.signal.script_reply("/v1/artifact/latest", c.reply);
    auto r = cycle();
    ASSERT_TRUE(r);
    OutcomeReport report = map_run_outcome(r->outcome);
    EXPECT_EQ(report.code, "source_unavailable");
    EXPECT_FALSE(report.notify_kind);
    ASSERT_TRUE(report.detail);
    if (c.detail.ends_with(": ")) {
      EXPECT_TRUE(report.detail->starts_with(c.detail)) << *report.detail;
    } else {
      EXPECT_EQ(*report.detail, c.detail);
    }
  }
  EXPECT_EQ(w.exchange.request_count(), 0u);
  EXPECT_TRUE(log().empty());
}

TEST_F(RunnerTest, RefusedSessionsNeedANewSignIn) {
  w.publish(EngineWorld::artifact_spec(kHalfHalf));
  // A token the server still refuses, without a refresher.
  w.signal.refuse_all_access(401);
  auto r = cycle();
  ASSERT_TRUE(r);
  OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "reauth_required");
  EXPECT_EQ(report.notify_kind, NotifyKind::Reauth);
  EXPECT_EQ(
      report.detail,
      "구독 서버가 인증을 거부했습니다(HTTP 401) — 「브라우저로 구독 인증」을 다시 눌러 주세요.");
  w.signal.refuse_all_access(0);

  // An expired token whose refresh the token endpoint refuses.
  drop_engine();
  int refreshed = 0;
  SignalClient client = w.signal_client().with_refresher(TokenRefresher(
      w.signal.url(), SecretString("refresh-0"), [&](const TokenPair&) { ++refreshed; }));
  auto e = RebalanceRunner::create(w.db_path(), w.broker(), std::move(client),
                                   w.signal.signer().public_key(), w.account);
  ASSERT_TRUE(e);
  w.signal.expire_access_token(401);
  w.signal.script_token_reply({400, R"({"error":"invalid_grant"})"});
  r = e->run_cycle(test_now());
  ASSERT_TRUE(r);
  report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "reauth_required");
  EXPECT_EQ(report.detail,
            "로그인 세션이 끝났습니다 — 「브라우저로 구독 인증」을 다시 눌러 주세요.");
  EXPECT_EQ(report.notify_kind, NotifyKind::Reauth);
  EXPECT_EQ(refreshed, 0);
  EXPECT_EQ(e->phase(), RunPhase::Idle);
  EXPECT_EQ(w.exchange.request_count(), 0u);
}

TEST_F(RunnerTest, PrecheckRefusalIsBrokerUnavailableBeforeAnyIntent) {
  w.publish(EngineWorld::artifact_spec({{"AAPL", "0.5"}, {"TSLA", "0.5"}}));
  auto r = cycle();
  ASSERT_TRUE(r);
  OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "broker_unavailable");
  EXPECT_EQ(
      report.detail,
      "주문 준비 실패(주문 미접수): 거래할 수 없는 종목이 있어 이번에는 실행하지 않습니다: TSLA "
      "(OKX 미상장)");
  EXPECT_FALSE(engine().pending_alarm());
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(w.order_posts(), 0u);
}

TEST_F(RunnerTest, AllowListRefusalCarriesTheHint) {
  w.publish(EngineWorld::artifact_spec(kHalfHalf));
  w.exchange.fail_path("/api/v5/account/balance", Fault::ip_not_allowed());
  auto r = cycle();
  ASSERT_TRUE(r);
  OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "broker_unavailable");
  ASSERT_TRUE(report.detail);
  EXPECT_NE(report.detail->find("50110"), std::string::npos);
  EXPECT_TRUE(report.detail->ends_with(kAllowListHint)) << *report.detail;
  EXPECT_TRUE(log().empty());
}

TEST_F(RunnerTest, EveryOrderRejectedAbortsTheIntentAndTheNextCycleRetries) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  w.exchange.fail_request("POST", kOrderPath, order_refusal());
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "orders_not_submitted");
  const std::string joined =
      "AAPL: 거래소 API 오류 code=51008: Order failed. Insufficient balance; "
      "MSFT: 거래소 API 오류 code=51008: Order failed. Insufficient balance";
  EXPECT_EQ(report.detail,
            "주문이 모두 거부되어 접수되지 않았습니다(다음 확인 때 다시 시도합니다): " + joined);
  auto alarm = engine().take_pending_alarm();
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->kind, AlarmKind::OrdersRejected);
  EXPECT_EQ(alarm->message, joined);
  EXPECT_TRUE(engine().pending().empty());
  EXPECT_FALSE(*w.open_store().has_intent(hash)) << "the INTENT is aborted";
  EXPECT_TRUE(unreconciled().empty());

  w.exchange.clear_faults();
  auto again = cycle();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(outcome_code(again), "executed");
  EXPECT_EQ(w.holding("AAPL"), dec("5"));
}

// Two engines on one store file, as two processes of the program: the second was built before the
// first recorded its run, so its own memory holds no pending run. While the first run is
// unconfirmed, the second places no order for a newer artifact: the store refuses the INTENT.
TEST_F(RunnerTest, ASecondEngineOnTheSameStoreWaitsForTheFirstOnesOpenRun) {
  RebalanceRunner second = w.must_engine();
  const std::string first_hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  for (const char* s : {"AAPL", "MSFT"})
    w.exchange.set_fill_script(okx::stock_token_inst_id(s),
                               morvik::testing::FillScript::stays_live());
  ASSERT_EQ(outcome_code(cycle()), "verify_mismatch");
  ASSERT_EQ(engine().pending(), std::vector<std::string>{first_hash});
  ASSERT_TRUE(second.pending().empty());

  const std::string newer = w.publish(
      EngineWorld::artifact_spec({{"NVDA", "1"}}, std::nullopt, "2024-03-05", "2024-03-04"));
  ASSERT_NE(newer, first_hash);
  const size_t posts = w.order_posts();
  auto r = second.run_cycle(test_now());
  EXPECT_EQ(outcome_code(r), "recovery_required");
  EXPECT_EQ(second.phase(), RunPhase::Idle);
  EXPECT_EQ(w.order_posts(), posts) << "no order while the first run is open";
  EXPECT_FALSE(*w.open_store().has_intent(newer));
  EXPECT_EQ(second.pending(), std::vector<std::string>{first_hash}) << "now it knows";
  // Its next cycle stops before fetching anything, as for a run of its own.
  const size_t fetches = artifact_fetches();
  EXPECT_EQ(outcome_code(second.run_cycle(test_now())), "recovery_required");
  EXPECT_EQ(artifact_fetches(), fetches);
}

TEST_F(RunnerTest, UnfilledOrdersAreAMismatchAfterOneRecheckAndSettleLater) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  // Live through the six fill polls and both read-backs; filled by the next query, which comes
  // after the next settling attempt has read the holdings.
  for (const char* s : {"AAPL", "MSFT"})
    w.exchange.set_fill_script(okx::stock_token_inst_id(s),
                               morvik::testing::FillScript::after_polls(8));
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "verify_mismatch");
  const std::string detail =
      "체결 대조 불일치(재시도 1회 종료): 미체결 심볼 AAPL / 미체결 심볼 AAPL";
  EXPECT_EQ(report.detail, detail);
  auto alarm = engine().take_pending_alarm();
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->kind, AlarmKind::VerifyMismatch);
  EXPECT_EQ(alarm->message, detail);
  EXPECT_EQ(engine().pending(), std::vector<std::string>{hash});
  EXPECT_EQ(unreconciled(), std::vector<std::string>{hash});

  // While the run is open nothing new is fetched or ordered.
  const size_t fetches = artifact_fetches();
  const size_t orders = w.order_posts();
  auto blocked = cycle();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(outcome_code(blocked), "recovery_required");
  EXPECT_EQ(artifact_fetches(), fetches);
  EXPECT_EQ(w.order_posts(), orders);

  // The orders have filled: the same engine settles the run from its memory.
  auto settled = cycle();
  ASSERT_TRUE(settled) << settled.error().text();
  ASSERT_TRUE(settled->reconciled);
  EXPECT_EQ(settled->reconciled->reconciled, std::vector<std::string>{hash});
  EXPECT_TRUE(settled->reconciled->still_pending.empty());
  EXPECT_EQ(outcome_code(settled), "already_executed");
  EXPECT_TRUE(unreconciled().empty());
  EXPECT_EQ(w.order_posts(), orders);
}

TEST_F(RunnerTest, RestartedEngineBlocksUntilResetAndThenBuysOnlyWhatIsMissing) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  // The orders fill at once, but no order state can be read during the run.
  w.exchange.fail_request("GET", kOrderPath, Fault::respond(500, "down"));
  auto first = cycle();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(map_run_outcome(first->outcome).detail,
            "체결 대조 불일치(재시도 1회 종료): 브로커 HTTP 오류 500: down / 브로커 HTTP 오류 500: "
            "down");
  w.exchange.clear_faults();
  drop_engine();

  // A new engine has no memory of the orders: the run stays open and blocks.
  const size_t orders = w.order_posts();
  EXPECT_EQ(engine().pending(), std::vector<std::string>{hash});
  auto blocked = cycle();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(outcome_code(blocked), "recovery_required");
  EXPECT_EQ(w.order_posts(), orders);

  auto reset = engine().reset_unconfirmed_runs(test_now());
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, 1u);
  EXPECT_TRUE(engine().pending().empty());
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "executed");
  EXPECT_EQ(w.order_posts(), orders) << "the holdings were already on target";
  EXPECT_EQ(w.holding("AAPL"), dec("5"));
  EXPECT_EQ(w.holding("MSFT"), dec("10"));
}

TEST_F(RunnerTest, ExchangeFailureBeforeAnyOrderLeavesNothingToRecover) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  // Nothing is held yet, so the pre-check reads no book; the first book read is the buy phase's,
  // after the INTENT and before any order.
  w.exchange.fail_path("/api/v5/market/books", Fault::respond(500, "down"));
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome_code(r), "broker_unavailable");
  EXPECT_EQ(map_run_outcome(r->outcome).detail, "브로커 HTTP 오류 500: down");
  EXPECT_TRUE(engine().pending().empty());
  EXPECT_TRUE(unreconciled().empty());
  EXPECT_EQ(w.order_posts(), 0u);
  w.exchange.clear_faults();

  auto next = cycle();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(outcome_code(next), "executed");
  EXPECT_EQ(map_run_outcome(next->outcome).artifact_hash, hash);
}

TEST_F(RunnerTest, LostOrderReplyIsNeverTakenForARejection) {
  // One order whose reply is lost after the exchange filled it.
  const std::string hash = w.publish(EngineWorld::artifact_spec({{"AAPL", "1"}}));
  w.exchange.fail_request("POST", kOrderPath, Fault::drop(), 1);
  auto r = cycle();
  const std::string code = outcome_code(r);
  EXPECT_NE(code, "orders_not_submitted");
  EXPECT_TRUE(*w.open_store().has_intent(hash)) << "the INTENT must not be aborted";
  if (code != "executed") {
    EXPECT_EQ(engine().pending(), std::vector<std::string>{hash});
    auto blocked = cycle();
    if (!blocked || outcome_code(blocked) != "already_executed") {
      EXPECT_EQ(outcome_code(blocked), "recovery_required");
      ASSERT_TRUE(engine().reset_unconfirmed_runs(test_now()));
      auto rerun = cycle();
      ASSERT_TRUE(rerun) << rerun.error().text();
    }
  }
  // The filled order is not bought a second time.
  EXPECT_EQ(w.holding("AAPL"), dec("10"));
}

TEST_F(RunnerTest, OrderWhoseReplyIsLostAndWasNotTakenKeepsTheRunOpen) {
  // The only order gets a 5xx: the exchange may or may not have taken it (here it did not).
  const std::string hash = w.publish(EngineWorld::artifact_spec({{"AAPL", "1"}}));
  w.exchange.fail_request("POST", kOrderPath, Fault::respond(502, "bad gateway"), 1);
  auto r = cycle();
  EXPECT_NE(outcome_code(r), "orders_not_submitted");
  EXPECT_NE(outcome_code(r), "executed");
  EXPECT_TRUE(*w.open_store().has_intent(hash)) << "the INTENT must not be aborted";
  EXPECT_EQ(engine().pending(), std::vector<std::string>{hash});
  EXPECT_EQ(outcome_code(cycle()), "recovery_required");
  EXPECT_EQ(w.order_posts(), 1u);

  ASSERT_TRUE(engine().reset_unconfirmed_runs(test_now()));
  auto rerun = cycle();
  ASSERT_TRUE(rerun) << rerun.error().text();
  EXPECT_EQ(outcome_code(rerun), "executed");
  EXPECT_EQ(w.holding("AAPL"), dec("10"));
  EXPECT_EQ(w.exchange.taken_orders().size(), 1u);
}

TEST_F(RunnerTest, StoreFailureIsAnEngineErrorAndTheNextCycleStartsNormally) {
  w.publish(EngineWorld::artifact_spec(kHalfHalf));
  engine();
  raw_sql(w, "ALTER TABLE intent_abort RENAME TO intent_abort_away");
  auto r = cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(outcome_code(r), "error");
  EXPECT_TRUE(r.error().text().starts_with("저장소: SQLite 오류: ")) << r.error().text();
  EXPECT_EQ(w.order_posts(), 0u);
  raw_sql(w, "ALTER TABLE intent_abort_away RENAME TO intent_abort");
  auto again = cycle();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(outcome_code(again), "executed");
}

TEST_F(RunnerTest, PendingRunWithoutTargetsSettlesOnItsReadBack) {
  const std::string empty_run = "sha256:" + std::string(64, 'e');
  ASSERT_TRUE(w.open_store().append_intent(empty_run, *parse_date("2024-03-01"), {}, test_now()));
  auto r = cycle();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->reconciled);
  EXPECT_EQ(r->reconciled->reconciled, std::vector<std::string>{empty_run});
  EXPECT_EQ(outcome_code(r), "idle");
  EXPECT_TRUE(unreconciled().empty());
}

TEST_F(RunnerTest, ResetThatFailsPartWayKeepsTheRunsItDidNotAbort) {
  const std::string h1 = "sha256:" + std::string(64, '1');
  const std::string h2 = "sha256:" + std::string(64, '2');
  {
    auto s = w.open_store();
    std::vector<OrderIntent> t = {{"AAPL", dec("1")}};
    ASSERT_TRUE(s.append_intent(h1, *parse_date("2024-03-01"), t, test_now()));
  }
  // A second unconfirmed run, as an older installation could have left it (a new INTENT is
  // refused while one is unconfirmed).
  raw_sql(w,
          "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
          "committed_at) VALUES ('" +
              h2 + R"(', '2024-03-02', 'INTENT', '[{"symbol":"AAPL","target_weight":"1"}]', 't'))");
  EXPECT_EQ(engine().pending(), (std::vector<std::string>{h1, h2}));
  raw_sql(w, "CREATE TRIGGER refuse_h2 BEFORE INSERT ON intent_abort WHEN NEW.artifact_hash = '" +
                 h2 + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto reset = engine().reset_unconfirmed_runs(test_now());
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().text().starts_with("저장소: SQLite 오류: ")) << reset.error().text();
  EXPECT_EQ(engine().pending(), std::vector<std::string>{h2});
  EXPECT_EQ(unreconciled(), std::vector<std::string>{h2});
  w.publish(EngineWorld::artifact_spec(kHalfHalf));
  EXPECT_EQ(outcome_code(cycle()), "recovery_required") << "no newer artifact runs meanwhile";
  EXPECT_EQ(w.order_posts(), 0u);

  raw_sql(w, "DROP TRIGGER refuse_h2");
  reset = engine().reset_unconfirmed_runs(test_now());
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, 1u);
  EXPECT_TRUE(engine().pending().empty());
  // A hash without an open INTENT counts nothing.
  EXPECT_EQ(*engine().reset_unconfirmed_runs(test_now()), 0u);
}

// An INTENT that stays open on disk because its abort or its RECONCILED row could not be written
// blocks new orders in the same engine too, as it would in an engine built afresh on the store.
TEST_F(RunnerTest, AbortThatFailsKeepsTheRunBlockingNewerArtifacts) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  engine();
  raw_sql(w,
          "CREATE TRIGGER refuse_abort BEFORE INSERT ON intent_abort "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  w.exchange.fail_request("POST", kOrderPath, order_refusal());
  auto r = cycle();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("저장소: SQLite 오류: ")) << r.error().text();
  EXPECT_EQ(engine().pending(), std::vector<std::string>{hash});
  EXPECT_EQ(unreconciled(), std::vector<std::string>{hash});

  const size_t posts = w.order_posts();
  w.exchange.clear_faults();
  w.publish(EngineWorld::artifact_spec({{"AAPL", "1"}}, std::nullopt, "2024-03-05", "2024-03-04"));
  EXPECT_EQ(outcome_code(cycle()), "recovery_required");
  EXPECT_EQ(w.order_posts(), posts) << "no order while the INTENT is open";
}

TEST_F(RunnerTest, ReconciledRowThatFailsIsSettledByTheNextCycle) {
  const std::string hash = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  engine();
  raw_sql(w,
          "CREATE TRIGGER refuse_reconciled BEFORE INSERT ON intent_log "
          "WHEN NEW.event = 'RECONCILED' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = cycle();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("저장소: SQLite 오류: ")) << r.error().text();
  EXPECT_EQ(engine().pending(), std::vector<std::string>{hash});
  const size_t posts = w.order_posts();

  raw_sql(w, "DROP TRIGGER refuse_reconciled");
  auto again = cycle();
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(again->reconciled);
  EXPECT_EQ(again->reconciled->reconciled, std::vector<std::string>{hash});
  EXPECT_EQ(outcome_code(again), "already_executed");
  EXPECT_TRUE(unreconciled().empty());
  EXPECT_EQ(w.order_posts(), posts);
}

TEST_F(RunnerTest, PortfolioQuery) {
  w.hold("AAPL", "2", "200");
  w.exchange.set_total_eq("1200");
  auto p = engine().query_portfolio();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->account_id, w.account.account_id);
  EXPECT_EQ(p->broker, "okx");
  EXPECT_EQ(p->masked_label, w.account.masked_label);
  ASSERT_FALSE(p->positions.empty());
  EXPECT_EQ(p->positions.front().symbol, "AAPL");
  EXPECT_EQ(p->total_equity.currency, "USD");
  EXPECT_EQ(p->total_equity.amount, dec("1200"));
  EXPECT_EQ(engine().phase(), RunPhase::Idle);

  w.exchange.fail_path("/api/v5/account/balance", Fault::respond(503, "busy"));
  auto failed = engine().query_portfolio();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "브로커: 브로커 HTTP 오류 503: busy");
  w.exchange.clear_faults();

  raw_sql(w, "DELETE FROM account_masked");
  const size_t requests = w.exchange.request_count();
  auto none = engine().query_portfolio();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "검증된 계좌 없음 — K1/K2 키 검증을 통과한 계좌만 포트폴리오 조회 가능 (P3)");
  EXPECT_EQ(w.exchange.request_count(), requests);
}

// A failure after the INTENT row but before any order request was sent: nothing can be on the
// exchange, so the intent is aborted with the error's text and the cycle is "broker_unavailable";
// the next cycle runs the artifact. Once an order was sent the run stays open as before.
TEST(RunnerNothingSentTest, AFailureBeforeAnyOrderRequestAbortsTheIntent) {
  auto stock = [](EngineWorld& x) {
    x.list("AAPL", "100", "100");
    x.list("MSFT", "50", "50");
    x.set_usdt("1010");
  };
  // The requests of a whole run, in order ("GET /api/v5/account/balance", ...).
  std::vector<std::string> reference;
  {
    EngineWorld x;
    stock(x);
    x.publish(EngineWorld::artifact_spec(kHalfHalf));
    ASSERT_EQ(outcome_code(x.must_engine().run_cycle(test_now())), "executed");
    for (const auto& r : x.exchange.requests()) reference.push_back(r.method + " " + r.path);
  }
  // The number of the k-th request of that kind (from 1, as the hook counts).
  auto nth = [&](const std::string& what, int k) -> uint64_t {
    for (size_t i = 0; i < reference.size(); ++i)
      if (reference[i] == what && --k == 0) return i + 1;
    ADD_FAILURE() << what;
    return 0;
  };
  const std::string balance = "GET /api/v5/account/balance";
  ASSERT_LT(nth(balance, 4), nth("POST " + std::string(kOrderPath), 1));
  ASSERT_GT(nth(balance, 5), nth("POST " + std::string(kOrderPath), 1));

  const std::string body = R"({"code":"50001","msg":"Service temporarily unavailable"})";
  const Fault server_error = Fault::respond(500, body);
  const Fault unreadable_usdt =
      Fault::respond(200, R"({"code":"0","data":[{"details":[{"ccy":"USDT","availEq":1010}]}]})");
  struct Case {
    const char* name;
    uint64_t request;
    Fault fault;
    std::string detail;  // of broker_unavailable, or its beginning when it ends in ": "; "" when
                         // the run stays open
  } cases[] = {
      {"500 on the execution's first balance read", nth(balance, 2), server_error,
       "브로커 HTTP 오류 500: " + body},
      {"an unreadable amount in that read", nth(balance, 2), unreadable_usdt,
       "브로커 응답 형식 오류: USDT availEq 파싱 불가"},
      {"500 on the balance read before the buys", nth(balance, 3), server_error,
       "브로커 HTTP 오류 500: " + body},
      {"a dropped connection on a book read", nth("GET /api/v5/market/books", 1), Fault::drop(),
       "브로커 전송 오류: "},
      {"500 on the balance read before the first buy", nth(balance, 4), server_error,
       "브로커 HTTP 오류 500: " + body},
      {"500 on the balance read after the first order", nth(balance, 5), server_error, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld x;
    stock(x);
    const std::string hash = x.publish(EngineWorld::artifact_spec(kHalfHalf));
    HookedTransport* hook = nullptr;
    RebalanceRunner e = x.must_engine(&hook);
    hook->before = [&](uint64_t n) {
      if (n == c.request) x.exchange.fail_next(c.fault);
    };
    auto r = e.run_cycle(test_now());
    hook->before = nullptr;
    EXPECT_EQ(e.phase(), RunPhase::Idle);
    auto s = x.open_store();
    if (c.detail.empty()) {
      EXPECT_EQ(outcome_code(r), "error");
      EXPECT_EQ(e.pending(), std::vector<std::string>{hash});
      EXPECT_EQ(*s.unreconciled_hashes(), std::vector<std::string>{hash});
      EXPECT_EQ(x.order_posts(), 1u);
      continue;
    }
    ASSERT_EQ(outcome_code(r), "broker_unavailable");
    const std::string detail = map_run_outcome(r->outcome).detail.value_or("");
    if (c.detail.ends_with(": "))
      EXPECT_TRUE(detail.starts_with(c.detail)) << detail;
    else
      EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(x.order_posts(), 0u);
    EXPECT_TRUE(e.pending().empty());
    EXPECT_TRUE(s.unreconciled_hashes()->empty());
    EXPECT_FALSE(*s.has_intent(hash)) << "the INTENT was written, then aborted";
    EXPECT_EQ(s.read_intent_log()->size(), 1u);
    EXPECT_EQ(store::testing::RawDb(store::account_db_path(x.db_path(), x.account))
                  .scalar("SELECT reason FROM intent_abort WHERE artifact_hash = '" + hash + "'"),
              detail);
    // Nothing to recover: the next cycle executes the artifact.
    auto again = e.run_cycle(test_now());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(outcome_code(again), "executed");
    EXPECT_EQ(x.holding("AAPL"), dec("5"));
  }
}

// The exchange answers one request of the run with a server error, for every request in turn:
// each cycle ends in its code with its detail, at Idle, with the store and the pending list in
// agreement, and the user's reset (when a run is open) lets the next cycle reach the targets.
TEST(RunnerFaultTest, ExchangeFailingAtAnyStepEndsCleanly) {
  auto stock = [](EngineWorld& x) {
    x.list("AAPL", "100", "100");
    x.list("MSFT", "50", "50");
    x.set_usdt("1010");
  };
  uint64_t total = 0;
  {
    EngineWorld x;
    stock(x);
    x.publish(EngineWorld::artifact_spec(kHalfHalf));
    HookedTransport* hook = nullptr;
    RebalanceRunner e = x.must_engine(&hook);
    ASSERT_EQ(outcome_code(e.run_cycle(test_now())), "executed");
    total = hook->count();
  }
  const std::string body = R"({"code":"50001","msg":"Service temporarily unavailable"})";
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("exchange fails request " + std::to_string(k));
    EngineWorld x;
    stock(x);
    const std::string hash = x.publish(EngineWorld::artifact_spec(kHalfHalf));
    HookedTransport* hook = nullptr;
    RebalanceRunner e = x.must_engine(&hook);
    hook->before = [&](uint64_t n) {
      if (n == k) x.exchange.fail_next(Fault::respond(500, body));
    };
    auto r = e.run_cycle(test_now());
    hook->before = nullptr;
    EXPECT_EQ(e.phase(), RunPhase::Idle);
    const std::string code = outcome_code(r);
    auto s = x.open_store();
    EXPECT_EQ(e.pending(), *s.unreconciled_hashes());
    if (code == "broker_unavailable") {
      // Refused by the pre-check before any intent, or failed after it but before any order:
      // then the intent is aborted, so nothing waits for recovery.
      EXPECT_EQ(map_run_outcome(r->outcome).detail, "브로커 HTTP 오류 500: " + body);
      EXPECT_EQ(x.order_posts(), 0u);
      EXPECT_TRUE(e.pending().empty());
      EXPECT_FALSE(*s.has_intent(hash));
    } else if (code == "error") {
      EXPECT_EQ(r.error().text(), "브로커: 브로커 HTTP 오류 500: " + body);
      EXPECT_EQ(e.pending(), std::vector<std::string>{hash});
    } else if (code == "verify_mismatch" || code == "recovery_required") {
      EXPECT_EQ(e.pending(), std::vector<std::string>{hash});
    } else {
      EXPECT_TRUE(code == "executed" || code == "orders_not_submitted") << code;
    }
    if (!e.pending().empty()) {
      ASSERT_TRUE(e.reset_unconfirmed_runs(test_now()));
    }
    if (code != "executed") {
      auto again = e.run_cycle(test_now());
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(outcome_code(again), "executed");
    }
    EXPECT_EQ(x.holding("AAPL"), dec("5"));
    EXPECT_EQ(x.holding("MSFT"), dec("10"));
  }
}

}  // namespace
}  // namespace morvik::core::test
