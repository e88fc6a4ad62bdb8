#include "app/core/run_outcome.h"

#include <gtest/gtest.h>

#include <string>

#include "app/core/core_error.h"

namespace morvik::core {
namespace {

const std::string kHash = "sha256:" + std::string(64, 'a');
constexpr std::string_view kHint =
    " — OKX가 이 컴퓨터의 IP를 허용하지 않습니다. 「OKX 계좌 인증」 카드의 공인 IP를 OKX API 키의 "
    "IP 화이트리스트에 추가하세요.";

struct OutcomeCase {
  const char* name;
  CycleOutcome outcome;
  std::string_view code;
  std::optional<std::string> hash;
  std::optional<std::string> detail;
  std::optional<NotifyKind> kind;
};

TEST(RunOutcomeTest, EveryOutcomeMapsToItsCodeHashDetailAndNotification) {
  const OutcomeCase cases[] = {
      {"idle", CycleOutcome::idle(), "idle", std::nullopt, std::nullopt, std::nullopt},
      {"executed", CycleOutcome::executed(kHash), "executed", kHash,
       "리밸런싱 주문이 체결 확인까지 완료되었습니다.", NotifyKind::Rebalanced},
      {"executed short of the target",
       CycleOutcome::executed(
           kHash, {{"NVDA", *Decimal::parse_plain("1"), *Decimal::parse_plain("1")},
                   {"AAPL", *Decimal::parse_plain("0.35"), *Decimal::parse_plain("35")}}),
       "executed_short", kHash,
       "리밸런싱 주문은 체결 확인까지 마쳤지만 목표에 이르지 못한 종목이 있습니다: 현금 부족으로 "
       "NVDA 1로트를 매수하지 못함, 현금 부족으로 AAPL 35로트(0.35)를 매수하지 못함",
       NotifyKind::Alert},
      // What the user's own open orders held is named once, after the rest.
      {"executed beside the user's orders",
       CycleOutcome::executed(
           kHash, {},
           {{"AAPL", *Decimal::parse_plain("3")}, {"MSFT", *Decimal::parse_plain("0.5")}}),
       "executed", kHash,
       "리밸런싱 주문이 체결 확인까지 완료되었습니다. AAPL 3개, MSFT 0.5개는 사용자가 직접 낸 "
       "미체결 주문에 묶여 있어 팔지 않고 그대로 두었습니다.",
       NotifyKind::Rebalanced},
      {"executed short beside the user's orders",
       CycleOutcome::executed(kHash,
                              {{"NVDA", *Decimal::parse_plain("1"), *Decimal::parse_plain("1")}},
                              {{"AAPL", *Decimal::parse_plain("3")}}),
       "executed_short", kHash,
       "리밸런싱 주문은 체결 확인까지 마쳤지만 목표에 이르지 못한 종목이 있습니다: 현금 부족으로 "
       "NVDA 1로트를 매수하지 못함. AAPL 3개는 사용자가 직접 낸 미체결 주문에 묶여 있어 팔지 "
       "않고 그대로 두었습니다.",
       NotifyKind::Alert},
      {"already", CycleOutcome::already_executed(kHash), "already_executed", kHash, std::nullopt,
       std::nullopt},
      {"invalid", CycleOutcome::artifact_invalid(ArtifactError::empty_holdings()),
       "artifact_invalid", std::nullopt, "holdings가 비어 있음 (A5)", NotifyKind::Alert},
      {"mismatch", CycleOutcome::verify_mismatch("체결 대조 불일치(재시도 1회 종료): a / b"),
       "verify_mismatch", std::nullopt, "체결 대조 불일치(재시도 1회 종료): a / b",
       NotifyKind::Alert},
      {"source", CycleOutcome::source_unavailable(SignalError::unavailable("HTTP 502")),
       "source_unavailable", std::nullopt, "HTTP 502", std::nullopt},
      {"session", CycleOutcome::source_unavailable(SignalError::session_expired()),
       "reauth_required", std::nullopt,
       "로그인 세션이 끝났습니다 — 「브라우저로 구독 인증」을 다시 눌러 주세요.",
       NotifyKind::Reauth},
      {"unauthorized", CycleOutcome::source_unavailable(SignalError::unauthorized(403)),
       "reauth_required", std::nullopt,
       "구독 서버가 인증을 거부했습니다(HTTP 403) — 「브라우저로 구독 인증」을 다시 눌러 주세요.",
       NotifyKind::Reauth},
      {"broker", CycleOutcome::broker_unavailable("주문 준비 실패(주문 미접수): x"),
       "broker_unavailable", std::nullopt, "주문 준비 실패(주문 미접수): x", NotifyKind::Alert},
      {"rejected", CycleOutcome::orders_not_submitted("AAPL: e1; MSFT: e2"), "orders_not_submitted",
       std::nullopt,
       "주문이 모두 거부되어 접수되지 않았습니다(다음 확인 때 다시 시도합니다): AAPL: e1; "
       "MSFT: e2",
       NotifyKind::Alert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutcomeReport r = map_run_outcome(c.outcome);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.artifact_hash, c.hash);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.notify_kind, c.kind);
  }
}

TEST(RunOutcomeTest, AllowListHintIsAppendedOnlyWhenTheTextHoldsTheCode) {
  EXPECT_EQ(kAllowListHint, kHint);
  EXPECT_EQ(kAllowListHint.size(), 165u);
  struct {
    std::string text;
    bool hinted;
  } cases[] = {
      {"브로커 HTTP 오류 401: {\"code\":\"50110\",\"msg\":\"Your IP is not allowed\"}", true},
      {"50110", true},
      {"x50110y", true},
      {"브로커 API 오류 code=5011: x", false},
      {"5 0110", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = map_run_outcome(CycleOutcome::broker_unavailable(c.text));
    ASSERT_TRUE(r.detail);
    EXPECT_EQ(*r.detail, c.hinted ? c.text + std::string(kHint) : c.text);
  }
}

TEST(RunOutcomeTest, SourceErrorKeepsTheInnerTextWithoutItsPrefix) {
  SignalError e = SignalError::unavailable("요청 실패: timeout");
  SourceOutcome s = map_source_error(e);
  EXPECT_EQ(s.message, "요청 실패: timeout");
  EXPECT_EQ(s.code, "source_unavailable");
  EXPECT_FALSE(s.notify_kind);
}

TEST(RunOutcomeTest, AlarmKindCodes) {
  EXPECT_EQ(alarm_kind_code(AlarmKind::ArtifactInvalid), "artifact_invalid");
  EXPECT_EQ(alarm_kind_code(AlarmKind::VerifyMismatch), "verify_mismatch");
  EXPECT_EQ(alarm_kind_code(AlarmKind::OrdersRejected), "orders_rejected");
}

TEST(CoreErrorTest, EveryVariantCarriesItsPrefixAndInnerText) {
  using brokers::okx::BrokerError;
  struct {
    CoreError error;
    std::string text;
  } cases[] = {
      {store::StoreError(store::StoreError::DuplicateIntent{kHash}),
       "저장소: 같은 아티팩트 해시(" + kHash + ")의 실행 의도가 이미 존재함 — append-only (D4·S5)"},
      {BrokerError::all_rejected("AAPL: x"), "브로커: 주문 전부 거부(접수 0건): AAPL: x"},
      {TransitionError{RunPhase::Idle, RunPhase::Idle},
       "상태 전이 불가: 허용되지 않은 상태 전이: Idle → Idle (S1)"},
      {ArtifactError::prev_hash_format("sha256:xyz"),
       "아티팩트 검증: prev_artifact_hash 형식 오류: sha256:xyz"},
      {CoreError::unrecovered_intent(),
       "미복구 실행 의도 존재 — 대조 복구 전까지 신규 주문 금지 (S2·D2)"},
      {CoreError::no_verified_account(),
       "검증된 계좌 없음 — K1/K2 키 검증을 통과한 계좌만 포트폴리오 조회 가능 (P3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  EXPECT_TRUE(cases[4].error.is<CoreError::UnrecoveredIntent>());
  EXPECT_NE(cases[1].error.get<BrokerError>(), nullptr);
}

}  // namespace
}  // namespace morvik::core
