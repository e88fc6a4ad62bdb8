#pragma once
// The records the IPC commands answer the page with. Each is written as one compact JSON object
// with every key present, in the fixed order below (the page reads them by name); an absent value
// is written as null, decimals as strings, counts as numbers. Records are only written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/run_outcome.h"
#include "app/core/signal_client.h"
#include "base/json.h"
#include "base/time.h"

namespace morvik::shell {

// An alarm the run engine left: {"kind", "message"}.
struct Alarm {
  std::string kind;  // "artifact_invalid", "verify_mismatch" or "orders_rejected"
  std::string message;
  friend bool operator==(const Alarm&, const Alarm&) = default;
};

// The engine's pending alarm as the page sees it.
Alarm alarm_from_pending(const core::PendingAlarm& pending);

// The last finished run: {"at", "trigger", "outcome", "detail"}.
struct CycleLog {
  UtcTime at{};         // written as RFC 3339 UTC text with "+00:00"
  std::string trigger;  // "manual" or "auto"
  std::string outcome;  // the outcome code, "error" included
  std::optional<std::string> detail;
  friend bool operator==(const CycleLog&, const CycleLog&) = default;
};

// get_app_state: {"configured", "state", "recovery_pending", "alarm", "auto_rebalance",
// "budget_cap_usdt", "last_cycle"}.
struct AppState {
  bool configured = false;
  std::string state;  // "unconfigured", "running", or the phase in lower case
  uint64_t recovery_pending = 0;
  std::optional<Alarm> alarm;
  bool auto_rebalance = false;
  std::optional<std::string> budget_cap_usdt;
  std::optional<CycleLog> last_cycle;
};

// trigger_manual_run, retry_pending_run: {"outcome", "artifact_hash", "detail", "alarm"}.
struct RunOutcome {
  std::string outcome;
  std::optional<std::string> artifact_hash;
  std::optional<std::string> detail;
  std::optional<Alarm> alarm;
};

// One holding: {"symbol", "quantity", "value", "kind"}.
struct Position {
  std::string symbol;                // the stock symbol or the cash row's label
  std::string quantity;              // decimal text
  std::optional<std::string> value;  // USD value as decimal text
  std::string kind;                  // "cash" or "stock"
  friend bool operator==(const Position&, const Position&) = default;
};

// get_portfolio: {"positions", "total_equity", "currency"}.
struct Portfolio {
  std::vector<Position> positions;
  std::string total_equity;  // decimal text
  std::string currency;      // "USD" or "USDT"
};

// One catalog strategy: {"id", "label", "description", "total_return_pct", "max_drawdown_pct",
// "sharpe", "active"}.
struct Strategy {
  std::string id;
  std::string label;
  std::string description;
  std::string total_return_pct;
  std::string max_drawdown_pct;
  std::string sharpe;
  bool active = false;
};

// {"as_of", "equity"}.
struct CurvePoint {
  Date as_of{};        // written "%Y-%m-%d"
  std::string equity;  // as the server sent it
};

// get_backtest_curve: {"strategy_id", "points"}.
struct BacktestCurve {
  std::string strategy_id;
  std::vector<CurvePoint> points;
};

// The signal server's curve as the page gets it (same order, texts unchanged).
BacktestCurve backtest_curve_from(const core::BacktestCurveResponse& response);

// register_api_key: {"account_id", "masked_label", "perms"}.
struct RegisteredAccount {
  std::string account_id;
  std::string masked_label;
  std::vector<std::string> perms;  // in the exchange's order
};

// begin_oauth, set_subscription: {"server_url", "token_storage"}.
struct ServerConfigView {
  std::string server_url;
  std::string token_storage;
};

// get_public_ip: {"ip", "is_ipv6"}.
struct PublicIp {
  std::string ip;
  bool is_ipv6 = false;
};

OrderedJson to_json(const Alarm& r);
OrderedJson to_json(const CycleLog& r);
OrderedJson to_json(const AppState& r);
OrderedJson to_json(const RunOutcome& r);
OrderedJson to_json(const Position& r);
OrderedJson to_json(const Portfolio& r);
OrderedJson to_json(const Strategy& r);
OrderedJson to_json(const CurvePoint& r);
OrderedJson to_json(const BacktestCurve& r);
OrderedJson to_json(const RegisteredAccount& r);
OrderedJson to_json(const ServerConfigView& r);
OrderedJson to_json(const PublicIp& r);

// A JSON array of records, in the given order (get_positions, get_strategies).
template <class Record>
OrderedJson to_json_array(const std::vector<Record>& records) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

// A present text as a JSON string, an absent one as null.
OrderedJson text_or_null(const std::optional<std::string>& text);

// The compact text of a reply: no white space between tokens, non-ASCII as is, quotation marks,
// backslashes and control characters escaped. Never fails (a byte that is not UTF-8 is written as
// U+FFFD).
std::string compact_json(const OrderedJson& value);

}  // namespace morvik::shell
