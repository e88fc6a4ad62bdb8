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
  const std::string_view why = s.by_cap ? "운용 한도에 걸려" : "현금 부족으로";
  if (s.quantity == s.lots)
    return fmt::format("{} {} {}로트를 매수하지 못함", why, s.symbol, decimal_text(s.lots));
  return fmt::format("{} {} {}로트({})를 매수하지 못함", why, s.symbol, decimal_text(s.lots),
                     decimal_text(s.quantity));
}

std::string cap_too_small_text(const std::string& cap, const std::vector<std::string>& targets) {
  return fmt::format(
      "운용 한도 {} USDT로는 한 번의 최소 주문도 살 수 없어 사지 않은 종목: {} — 나머지 종목은 "
      "목표대로 맞췄습니다. 운용 한도를 높이거나 한도를 없애면 다음 리밸런싱 때 삽니다.",
      cap, fmt::join(targets, ", "));
}

std::string held_in_orders_text(const std::vector<HeldInOrders>& held) {
  std::vector<std::string> parts;
  for (const HeldInOrders& h : held)
    parts.push_back(fmt::format("{} {}개", h.symbol, decimal_text(h.quantity)));
  return fmt::format("{}는 사용자가 직접 낸 미체결 주문에 묶여 있어 팔지 않고 그대로 두었습니다.",
                     fmt::join(parts, ", "));
}

std::string awaited_sales_text(const AwaitedSales& awaited) {
  return fmt::format(
      "{} 매도가 매수 시점까지 체결되지 않아 그 대금으로 살 {} 매수를 미뤘습니다 — 매도가 "
      "체결되면 다음 확인 때 그 대금으로 매수합니다.",
      fmt::join(awaited.sales, ", "), fmt::join(awaited.buys, ", "));
}

OutcomeReport map_run_outcome(CycleOutcome outcome) {
  return std::visit(
      [](auto&& o) -> OutcomeReport {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, CycleOutcome::Idle>) {
          return {std::nullopt, std::nullopt, kCodeIdle, std::nullopt};
        } else if constexpr (std::is_same_v<T, CycleOutcome::Executed>) {
          const std::string held = o.held_in_orders.empty()
                                       ? std::string()
                                       : " " + held_in_orders_text(o.held_in_orders);
          const std::string capped =
              o.cap_too_small.empty() ? std::string() : cap_too_small_text(o.cap, o.cap_too_small);
          if (o.shortfalls.empty() && capped.empty())
            return {std::move(o.artifact_hash), std::string(kExecutedDetail) + held, kCodeExecuted,
                    NotifyKind::Rebalanced};
          if (o.shortfalls.empty())
            return {std::move(o.artifact_hash), capped + held, kCodeExecutedShort,
                    NotifyKind::Alert};
          std::vector<std::string> texts;
          for (const CashShortfall& s : o.shortfalls) texts.push_back(cash_shortfall_text(s));
          return {std::move(o.artifact_hash),
                  fmt::format("{}{}{}{}", kExecutedShortDetail, fmt::join(texts, ", "),
                              capped.empty() ? capped : ". " + capped,
                              held.empty() ? held : "." + held),
                  kCodeExecutedShort, NotifyKind::Alert};
        } else if constexpr (std::is_same_v<T, CycleOutcome::AlreadyExecuted>) {
          return {std::move(o.artifact_hash), std::move(o.detail), kCodeAlreadyExecuted,
                  std::nullopt};
        } else if constexpr (std::is_same_v<T, CycleOutcome::ArtifactInvalid>) {
          return {std::nullopt, o.error.text(), kCodeArtifactInvalid, NotifyKind::Alert};
        } else if constexpr (std::is_same_v<T, CycleOutcome::VerifyMismatch>) {
          // A sale slower than the wait is no failure: nothing to alert about.
          const std::optional<NotifyKind> kind =
              o.awaiting ? std::nullopt : std::optional<NotifyKind>(NotifyKind::Alert);
          return {std::nullopt, std::move(o.text), kCodeVerifyMismatch, kind};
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
