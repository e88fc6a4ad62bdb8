#pragma once
// How a cycle ends (`CycleOutcome`) and what the rest of the system shows for it: the outcome
// code, the artifact hash, the detail text and the kind of desktop notification. Also the one
// alarm a cycle leaves in the engine until the shell takes it.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/artifact.h"
#include "app/core/signal_client.h"
#include "base/variant_error.h"
#include "brokers/okx/intent_record.h"

namespace morvik::core {

using brokers::okx::AwaitedSales;
using brokers::okx::CashShortfall;
using brokers::okx::HeldInOrders;

// What a cycle that did not fail did.
struct CycleOutcome : VariantAccess<CycleOutcome> {
  struct Idle {};
  struct Executed {
    std::string artifact_hash;
    // The buys the cash could not pay for in full: the fills are confirmed, the target is not
    // reached.
    std::vector<CashShortfall> shortfalls;
    // What open orders of the user's own held of the symbols the run sold off: left alone.
    std::vector<HeldInOrders> held_in_orders;
    // The targets the operating limit cannot buy one order of, that the run wanted to buy:
    // "{symbol} 최소 주문 {n}개 약 {cost} USDT" each. The run followed the others.
    std::vector<std::string> cap_too_small;
    // The operating limit, when `cap_too_small` names targets ("1010").
    std::string cap;
  };
  struct AlreadyExecuted {
    std::string artifact_hash;
    // What a run settled in the same cycle says of the targets it placed no order for.
    std::optional<std::string> detail;
  };
  struct ArtifactInvalid {
    ArtifactError error;
  };
  struct VerifyMismatch {
    std::string text;
    // Present when the only open part of the run is buys that wait for its sales still filling:
    // no failure, the run goes on by itself once they have filled.
    std::optional<AwaitedSales> awaiting;
  };
  struct SourceUnavailable {
    SignalError error;
  };
  struct BrokerUnavailable {
    std::string text;  // the broker error's display text
  };
  struct OrdersNotSubmitted {
    std::string text;  // the rejection text
  };
  using Value = std::variant<Idle, Executed, AlreadyExecuted, ArtifactInvalid, VerifyMismatch,
                             SourceUnavailable, BrokerUnavailable, OrdersNotSubmitted>;
  Value value;

  static CycleOutcome idle() { return {{}, Idle{}}; }
  static CycleOutcome executed(std::string hash, std::vector<CashShortfall> shortfalls = {},
                               std::vector<HeldInOrders> held_in_orders = {},
                               std::vector<std::string> cap_too_small = {}, std::string cap = {}) {
    return {{},
            Executed{std::move(hash), std::move(shortfalls), std::move(held_in_orders),
                     std::move(cap_too_small), std::move(cap)}};
  }
  static CycleOutcome already_executed(std::string hash,
                                       std::optional<std::string> detail = std::nullopt) {
    return {{}, AlreadyExecuted{std::move(hash), std::move(detail)}};
  }
  static CycleOutcome artifact_invalid(ArtifactError e) {
    return {{}, ArtifactInvalid{std::move(e)}};
  }
  static CycleOutcome verify_mismatch(std::string t,
                                      std::optional<AwaitedSales> awaiting = std::nullopt) {
    return {{}, VerifyMismatch{std::move(t), std::move(awaiting)}};
  }
  static CycleOutcome source_unavailable(SignalError e) {
    return {{}, SourceUnavailable{std::move(e)}};
  }
  static CycleOutcome broker_unavailable(std::string t) {
    return {{}, BrokerUnavailable{std::move(t)}};
  }
  static CycleOutcome orders_not_submitted(std::string t) {
    return {{}, OrdersNotSubmitted{std::move(t)}};
  }
};

// The kind of a desktop notification; no kind means no notification.
enum class NotifyKind {
  Alert,       // a failure that needs the user's attention
  Reauth,      // the login session has ended
  Rebalanced,  // orders were executed and their fills confirmed
};

// The kind of the alarm a cycle leaves behind.
enum class AlarmKind { ArtifactInvalid, VerifyMismatch, OrdersRejected };
// "artifact_invalid", "verify_mismatch", "orders_rejected".
std::string_view alarm_kind_code(AlarmKind kind);

// The alarm the engine holds until the shell takes it; a later one replaces it.
struct PendingAlarm {
  std::string message;
  AlarmKind kind = AlarmKind::ArtifactInvalid;
  friend bool operator==(const PendingAlarm&, const PendingAlarm&) = default;
};

// The result of `map_run_outcome`.
struct OutcomeReport {
  std::optional<std::string> artifact_hash;
  std::optional<std::string> detail;
  std::string_view code;  // a constant
  std::optional<NotifyKind> notify_kind;
};

// The result of `map_source_error`.
struct SourceOutcome {
  std::string message;
  std::string_view code;  // a constant
  std::optional<NotifyKind> notify_kind;
};

// Appended to a "broker_unavailable" detail that holds the exchange code "50110" (the computer's
// address is not on the API key's allow-list).
inline constexpr std::string_view kAllowListHint =
    " — OKX가 이 컴퓨터의 IP를 허용하지 않습니다. 「OKX 계좌 인증」 카드의 공인 IP를 OKX API 키의 "
    "IP 화이트리스트에 추가하세요.";

// Fixed details.
inline constexpr std::string_view kExecutedDetail = "리밸런싱 주문이 체결 확인까지 완료되었습니다.";
// Before the list of what the cash could not buy.
inline constexpr std::string_view kExecutedShortDetail =
    "리밸런싱 주문은 체결 확인까지 마쳤지만 목표에 이르지 못한 종목이 있습니다: ";
inline constexpr std::string_view kSessionExpiredDetail =
    "로그인 세션이 끝났습니다 — 「브라우저로 구독 인증」을 다시 눌러 주세요.";

// Outcome codes.
inline constexpr std::string_view kCodeIdle = "idle";
inline constexpr std::string_view kCodeExecuted = "executed";
inline constexpr std::string_view kCodeExecutedShort = "executed_short";
inline constexpr std::string_view kCodeAlreadyExecuted = "already_executed";
inline constexpr std::string_view kCodeArtifactInvalid = "artifact_invalid";
inline constexpr std::string_view kCodeVerifyMismatch = "verify_mismatch";
inline constexpr std::string_view kCodeSourceUnavailable = "source_unavailable";
inline constexpr std::string_view kCodeReauthRequired = "reauth_required";
inline constexpr std::string_view kCodeBrokerUnavailable = "broker_unavailable";
inline constexpr std::string_view kCodeOrdersNotSubmitted = "orders_not_submitted";

// The detail of a broker refusal: the text, followed by the allow-list hint when it holds
// "50110" anywhere.
std::string broker_unavailable_detail(std::string_view text);

// A signal-server failure as an outcome. An access token the server still refuses after the one
// refresh needs a new sign-in just like an expired session: "reauth_required" with Reauth.
SourceOutcome map_source_error(const SignalError& error);

// "현금 부족으로 {symbol} {lots}로트를 매수하지 못함", with the quantity in brackets after the lots
// when the lot is not 1; for a buy the operating limit cut, "운용 한도에 걸려 " in place of
// "현금 부족으로 ".
std::string cash_shortfall_text(const CashShortfall& s);

// "운용 한도 {cap} USDT로는 한 번의 최소 주문도 살 수 없어 사지 않은 종목: {targets} — 나머지
// 종목은 목표대로 맞췄습니다. 운용 한도를 높이거나 한도를 없애면 다음 리밸런싱 때 삽니다.", the
// targets joined with ", ".
std::string cap_too_small_text(const std::string& cap, const std::vector<std::string>& targets);

// "{symbol} {quantity}개는 사용자가 직접 낸 미체결 주문에 묶여 있어 팔지 않고 그대로
// 두었습니다.", the holdings joined with ", ".
std::string held_in_orders_text(const std::vector<HeldInOrders>& held);

// The sentence of a run whose buys wait for its sales: the sales (joined with ", ") were not
// filled when the buys were sized, so those buys follow once they have filled.
std::string awaited_sales_text(const AwaitedSales& awaited);

// Pure; cannot fail.
OutcomeReport map_run_outcome(CycleOutcome outcome);

}  // namespace morvik::core
