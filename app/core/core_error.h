#pragma once
// The run engine's error: the store, broker, phase-transition and artifact errors with their
// prefixes, plus the unrecovered-intent and no-verified-account cases. A signal-server failure
// during a run is a cycle outcome, never a CoreError.

#include <string>
#include <variant>

#include "app/core/artifact.h"
#include "app/core/run_phase.h"
#include "app/core/store/store_error.h"
#include "base/variant_error.h"
#include "brokers/okx/errors.h"

namespace morvik::core {

struct CoreError : VariantAccess<CoreError> {
  // An intent without a reconciliation blocks new orders until it is settled or reset.
  struct UnrecoveredIntent {
    friend bool operator==(const UnrecoveredIntent&, const UnrecoveredIntent&) = default;
  };
  // The store holds no verified account (portfolio query).
  struct NoVerifiedAccount {
    friend bool operator==(const NoVerifiedAccount&, const NoVerifiedAccount&) = default;
  };
  // A reset that would leave an order of an unconfirmed run on the exchange, where it may still
  // fill beside the orders of the retry: `text` says which and what to do.
  struct ResetRefused {
    std::string text;
    friend bool operator==(const ResetRefused&, const ResetRefused&) = default;
  };

  // Declaration order: Store, Broker, Transition, Artifact, UnrecoveredIntent, NoVerifiedAccount,
  // ResetRefused.
  using Value = std::variant<store::StoreError, brokers::okx::BrokerError, TransitionError,
                             ArtifactError, UnrecoveredIntent, NoVerifiedAccount, ResetRefused>;
  Value value;

  // Each inner error converts into its variant, so a failing call passes on unchanged.
  CoreError(store::StoreError e) : value(std::move(e)) {}          // NOLINT
  CoreError(brokers::okx::BrokerError e) : value(std::move(e)) {}  // NOLINT
  CoreError(TransitionError e) : value(e) {}                       // NOLINT
  CoreError(ArtifactError e) : value(std::move(e)) {}              // NOLINT
  CoreError(UnrecoveredIntent e) : value(e) {}                     // NOLINT
  CoreError(NoVerifiedAccount e) : value(e) {}                     // NOLINT
  CoreError(ResetRefused e) : value(std::move(e)) {}               // NOLINT

  static CoreError unrecovered_intent() { return UnrecoveredIntent{}; }
  static CoreError no_verified_account() { return NoVerifiedAccount{}; }

  // "저장소: {}", "브로커: {}", "상태 전이 불가: {}", "아티팩트 검증: {}",
  // "미복구 실행 의도 존재 — 대조 복구 전까지 신규 주문 금지 (S2·D2)",
  // "검증된 계좌 없음 — K1/K2 키 검증을 통과한 계좌만 포트폴리오 조회 가능 (P3)", and the text of
  // ResetRefused as it stands.
  std::string text() const;
};

}  // namespace morvik::core
