#include "app/core/run_outcome.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <type_traits>
#include <vector>

namespace morvik::core {

std::string_view alarm_kind_code(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::ArtifactInvalid:
      return "artifact_invalid";
    case AlarmKind::VerifyMismatch:
      return "verify_mismatch";
    case AlarmKind::OrdersRejected:
      return "orders_rejected";
  }
  return "artifact_invalid";
}

std::string broker_unavailable_detail(std::string_view text) {
  std::string detail(text);
  if (text.find("50110") != std::string_view::npos) detail += kAllowListHint;
  return detail;
}

SourceOutcome map_source_error(const SignalError& error) {
  switch (error.kind) {
    case SignalError::Kind::Unavailable:
      return {error.detail, kCodeSourceUnavailable, std::nullopt};
    case SignalError::Kind::SessionExpired:
      return {std::string(kSessionExpiredDetail), kCodeReauthRequired, NotifyKind::Reauth};
    case SignalError::Kind::Unauthorized:
      return {fmt::format("구독 서버가 인증을 거부했습니다(HTTP {}) — 「브라우저로 구독 인증」을 "
                          "다시 눌러 주세요.",
                          error.status),
              kCodeReauthRequired, NotifyKind::Reauth};
  }
  return {error.detail, kCodeSourceUnavailable, std::nullopt};
}

std::string cash_shortfall_text(const CashShortfall& s) {
  if (s.quantity == s.lots)
    return fmt::format("현금 부족으로 {} {}로트를 매수하지 못함", s.symbol, decimal_text(s.lots));
  return fmt::format("현금 부족으로 {} {}로트({})를 매수하지 못함", s.symbol, decimal_text(s.lots),
                     decimal_text(s.quantity));
}

OutcomeReport map_run_outcome(CycleOutcome outcome) {
  return std::visit(
      [](auto&& o) -> OutcomeReport {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, CycleOutcome::Idle>) {
          return {std::nullopt, std::nullopt, kCodeIdle, std::nullopt};
        } else if constexpr (std::is_same_v<T, CycleOutcome::Executed>) {
          if (o.shortfalls.empty())
            return {std::move(o.artifact_hash), std::string(kExecutedDetail), kCodeExecuted,
                    NotifyKind::Rebalanced};
          std::vector<std::string> texts;
          for (const CashShortfall& s : o.shortfalls) texts.push_back(cash_shortfall_text(s));
          return {std::move(o.artifact_hash),
                  fmt::format("{}{}", kExecutedShortDetail, fmt::join(texts, ", ")),
                  kCodeExecutedShort, NotifyKind::Alert};
        } else if constexpr (std::is_same_v<T, CycleOutcome::AlreadyExecuted>) {
          return {std::move(o.artifact_hash), std::nullopt, kCodeAlreadyExecuted, std::nullopt};
        } else if constexpr (std::is_same_v<T, CycleOutcome::ArtifactInvalid>) {
          return {std::nullopt, o.error.text(), kCodeArtifactInvalid, NotifyKind::Alert};
        } else if constexpr (std::is_same_v<T, CycleOutcome::VerifyMismatch>) {
          return {std::nullopt, std::move(o.text), kCodeVerifyMismatch, NotifyKind::Alert};
        } else if constexpr (std::is_same_v<T, CycleOutcome::SourceUnavailable>) {
          SourceOutcome s = map_source_error(o.error);
          return {std::nullopt, std::move(s.message), s.code, s.notify_kind};
        } else if constexpr (std::is_same_v<T, CycleOutcome::BrokerUnavailable>) {
          return {std::nullopt, broker_unavailable_detail(o.text), kCodeBrokerUnavailable,
                  NotifyKind::Alert};
        } else {
          return {std::nullopt,
                  fmt::format("주문이 모두 거부되어 접수되지 않았습니다(다음 확인 때 다시 "
                              "시도합니다): {}",
                              o.text),
                  kCodeOrdersNotSubmitted, NotifyKind::Alert};
        }
      },
      std::move(outcome.value));
}

}  // namespace morvik::core
