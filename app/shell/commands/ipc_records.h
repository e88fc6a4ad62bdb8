#pragma once
// The records the IPC commands answer the page with. Each is written as one compact JSON object
// with every key present, in the order of the record's field list beside it (the page reads them
// by name); an absent value is written as null, decimals as strings, counts as numbers. Records
// are only written.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/core/run_outcome.h"
#include "app/core/signal_client.h"
#include "base/json.h"
#include "base/time.h"

namespace morvik::shell {

// One key of a reply and how the record's member behind it is written.
template <class Record>
struct ReplyField {
  std::string_view key;
  OrderedJson (*json)(const Record& r);
};

// A record as one JSON object with the keys of its field list (`reply_fields`) in their order.
template <class Record>
OrderedJson to_json(const Record& r) {
  OrderedJson j = OrderedJson::object();
  for (const ReplyField<Record>& f : reply_fields(std::type_identity<Record>{}))
    j[f.key] = f.json(r);
  return j;
}

// A JSON array of records, in the given order (get_positions, get_strategies).
template <class Record>
OrderedJson to_json_array(const std::vector<Record>& records) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

// How each kind of value of a reply is written: texts, flags and counts as they are, a time as
// RFC 3339 UTC text with "+00:00", a date as "%Y-%m-%d", an absent value as null, a record by
// its field list, a list as an array.
inline OrderedJson reply_json(const std::string& v) { return v; }
inline OrderedJson reply_json(bool v) { return v; }
inline OrderedJson reply_json(uint64_t v) { return v; }
inline OrderedJson reply_json(UtcTime v) { return rfc3339_utc(v); }
inline OrderedJson reply_json(Date v) { return date_text(v); }
inline OrderedJson reply_json(const std::vector<std::string>& v) { return v; }
template <class Record>
OrderedJson reply_json(const Record& r) {
  return to_json(r);
}
template <class T>
OrderedJson reply_json(const std::optional<T>& v) {
  return v ? reply_json(*v) : OrderedJson(nullptr);
}
template <class Record>
OrderedJson reply_json(const std::vector<Record>& records) {
  return to_json_array(records);
}

// The field of a record's list for `Member`, written under `key`.
template <auto Member, class Record, class Value>
constexpr ReplyField<Record> reply_field_of(Value Record::*, std::string_view key) {
  return {key, [](const Record& r) { return reply_json(r.*Member); }};
}
template <auto Member>
constexpr auto reply_field(std::string_view key) {
  return reply_field_of<Member>(Member, key);
}

// An alarm the run engine left.
struct Alarm {
  std::string kind;  // "artifact_invalid", "verify_mismatch" or "orders_rejected"
  std::string message;
  friend bool operator==(const Alarm&, const Alarm&) = default;
};
constexpr auto reply_fields(std::type_identity<Alarm>) {
  return std::array{
      reply_field<&Alarm::kind>("kind"),
      reply_field<&Alarm::message>("message"),
  };
}

// The engine's pending alarm as the page sees it.
Alarm alarm_from_pending(const core::PendingAlarm& pending);

// The sales the unconfirmed runs wait for and the buys those will pay for: the runs go on by
// themselves once the sales have filled.
struct AwaitingSale {
  std::vector<std::string> sales;  // by symbol
  std::vector<std::string> buys;   // by symbol
  friend bool operator==(const AwaitingSale&, const AwaitingSale&) = default;
};
constexpr auto reply_fields(std::type_identity<AwaitingSale>) {
  return std::array{
      reply_field<&AwaitingSale::sales>("sales"),
      reply_field<&AwaitingSale::buys>("buys"),
  };
}

// The engine's waiting runs as the page sees them.
AwaitingSale awaiting_sale_from(const core::AwaitedSales& awaited);

// The last finished run.
struct CycleLog {
  UtcTime at{};         // written as RFC 3339 UTC text with "+00:00"
  std::string trigger;  // "manual" or "auto"
  std::string outcome;  // the outcome code, "error" included
  std::optional<std::string> detail;
  friend bool operator==(const CycleLog&, const CycleLog&) = default;
};
constexpr auto reply_fields(std::type_identity<CycleLog>) {
  return std::array{
      reply_field<&CycleLog::at>("at"),
      reply_field<&CycleLog::trigger>("trigger"),
      reply_field<&CycleLog::outcome>("outcome"),
      reply_field<&CycleLog::detail>("detail"),
  };
}

// get_app_state.
struct AppState {
  bool configured = false;
  // "unconfigured"; while another holder has the runner slot "running" (a run), "querying" (the
  // holdings or a curve) or "busy" (another command); otherwise the phase in lower case.
  std::string state;
  uint64_t recovery_pending = 0;
  std::optional<Alarm> alarm;
  bool auto_rebalance = false;
  std::optional<std::string> budget_cap_usdt;
  std::optional<CycleLog> last_cycle;
  // Present while every unconfirmed run only waits for its own sales to fill (no reset needed).
  std::optional<AwaitingSale> awaiting_sale;
};
constexpr auto reply_fields(std::type_identity<AppState>) {
  return std::array{
      reply_field<&AppState::configured>("configured"),
      reply_field<&AppState::state>("state"),
      reply_field<&AppState::recovery_pending>("recovery_pending"),
      reply_field<&AppState::alarm>("alarm"),
      reply_field<&AppState::auto_rebalance>("auto_rebalance"),
      reply_field<&AppState::budget_cap_usdt>("budget_cap_usdt"),
      reply_field<&AppState::last_cycle>("last_cycle"),
      reply_field<&AppState::awaiting_sale>("awaiting_sale"),
  };
}

// trigger_manual_run, retry_pending_run.
struct RunOutcome {
  std::string outcome;
  std::optional<std::string> artifact_hash;
  std::optional<std::string> detail;
  std::optional<Alarm> alarm;
  // As in AppState, after the run.
  std::optional<AwaitingSale> awaiting_sale;
};
constexpr auto reply_fields(std::type_identity<RunOutcome>) {
  return std::array{
      reply_field<&RunOutcome::outcome>("outcome"),
      reply_field<&RunOutcome::artifact_hash>("artifact_hash"),
      reply_field<&RunOutcome::detail>("detail"),
      reply_field<&RunOutcome::alarm>("alarm"),
      reply_field<&RunOutcome::awaiting_sale>("awaiting_sale"),
  };
}

// One holding.
struct Position {
  std::string symbol;                // the stock symbol or the cash row's label
  std::string quantity;              // decimal text
  std::optional<std::string> value;  // USD value as decimal text
  std::string kind;                  // "cash" or "stock"
  friend bool operator==(const Position&, const Position&) = default;
};
constexpr auto reply_fields(std::type_identity<Position>) {
  return std::array{
      reply_field<&Position::symbol>("symbol"),
      reply_field<&Position::quantity>("quantity"),
      reply_field<&Position::value>("value"),
      reply_field<&Position::kind>("kind"),
  };
}

// get_portfolio.
struct Portfolio {
  std::vector<Position> positions;
  std::string total_equity;  // decimal text
  std::string currency;      // "USD" or "USDT"
};
constexpr auto reply_fields(std::type_identity<Portfolio>) {
  return std::array{
      reply_field<&Portfolio::positions>("positions"),
      reply_field<&Portfolio::total_equity>("total_equity"),
      reply_field<&Portfolio::currency>("currency"),
  };
}

// One catalog strategy.
struct Strategy {
  std::string id;
  std::string label;
  std::string description;
  std::string total_return_pct;
  std::string max_drawdown_pct;
  std::string sharpe;
  bool active = false;
};
constexpr auto reply_fields(std::type_identity<Strategy>) {
  return std::array{
      reply_field<&Strategy::id>("id"),
      reply_field<&Strategy::label>("label"),
      reply_field<&Strategy::description>("description"),
      reply_field<&Strategy::total_return_pct>("total_return_pct"),
      reply_field<&Strategy::max_drawdown_pct>("max_drawdown_pct"),
      reply_field<&Strategy::sharpe>("sharpe"),
      reply_field<&Strategy::active>("active"),
  };
}

// One point of a backtest curve.
struct CurvePoint {
  Date as_of{};        // written "%Y-%m-%d"
  std::string equity;  // as the server sent it
};
constexpr auto reply_fields(std::type_identity<CurvePoint>) {
  return std::array{
      reply_field<&CurvePoint::as_of>("as_of"),
      reply_field<&CurvePoint::equity>("equity"),
  };
}

// get_backtest_curve.
struct BacktestCurve {
  std::string strategy_id;
  std::vector<CurvePoint> points;
};
constexpr auto reply_fields(std::type_identity<BacktestCurve>) {
  return std::array{
      reply_field<&BacktestCurve::strategy_id>("strategy_id"),
      reply_field<&BacktestCurve::points>("points"),
  };
}

// The signal server's curve as the page gets it (same order, texts unchanged).
BacktestCurve backtest_curve_from(const core::BacktestCurveResponse& response);

// register_api_key.
struct RegisteredAccount {
  std::string account_id;
  std::string masked_label;
  std::vector<std::string> perms;  // in the exchange's order
};
constexpr auto reply_fields(std::type_identity<RegisteredAccount>) {
  return std::array{
      reply_field<&RegisteredAccount::account_id>("account_id"),
      reply_field<&RegisteredAccount::masked_label>("masked_label"),
      reply_field<&RegisteredAccount::perms>("perms"),
  };
}

// begin_oauth, set_subscription.
struct ServerConfigView {
  std::string server_url;
  std::string token_storage;
};
constexpr auto reply_fields(std::type_identity<ServerConfigView>) {
  return std::array{
      reply_field<&ServerConfigView::server_url>("server_url"),
      reply_field<&ServerConfigView::token_storage>("token_storage"),
  };
}

// get_public_ip.
struct PublicIp {
  std::string ip;
  bool is_ipv6 = false;
};
constexpr auto reply_fields(std::type_identity<PublicIp>) {
  return std::array{
      reply_field<&PublicIp::ip>("ip"),
      reply_field<&PublicIp::is_ipv6>("is_ipv6"),
  };
}

// A present text as a JSON string, an absent one as null.
OrderedJson text_or_null(const std::optional<std::string>& text);

// The compact text of a reply: no white space between tokens, non-ASCII as is, quotation marks,
// backslashes and control characters escaped. Never fails (a byte that is not UTF-8 is written as
// U+FFFD).
std::string compact_json(const OrderedJson& value);

}  // namespace morvik::shell
