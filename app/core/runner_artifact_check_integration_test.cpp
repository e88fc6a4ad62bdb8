// The run engine's artifact check: dates, invalid artifacts, the chain and its anchors, and the
// signal server's failures and refused sessions. None of it places an order.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"

namespace morvik::core::test {
namespace {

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
         std::string payload = morvik::test::artifact_payload(artifact_spec);
         auto sig = x.signal.signer().sign(payload + " ");
         x.signal.set_envelope(artifact_spec.strategy_id,
                               morvik::test::artifact_envelope(payload, sig));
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
    morvik::test::SignalReply reply;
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

}  // namespace
}  // namespace morvik::core::test
