#include "app/shell/commands/ipc_records.h"

namespace morvik::shell {

namespace {

template <class T>
OrderedJson record_or_null(const std::optional<T>& record) {
  return record ? to_json(*record) : OrderedJson(nullptr);
}

}  // namespace

Alarm alarm_from_pending(const core::PendingAlarm& pending) {
  return Alarm{std::string(core::alarm_kind_code(pending.kind)), pending.message};
}

BacktestCurve backtest_curve_from(const core::BacktestCurveResponse& response) {
  BacktestCurve curve{response.strategy_id, {}};
  curve.points.reserve(response.points.size());
  for (const auto& p : response.points) curve.points.push_back(CurvePoint{p.as_of, p.equity});
  return curve;
}

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson to_json(const Alarm& r) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = r.kind;
  j["message"] = r.message;
  return j;
}

OrderedJson to_json(const CycleLog& r) {
  OrderedJson j = OrderedJson::object();
  j["at"] = rfc3339_utc(r.at);
  j["trigger"] = r.trigger;
  j["outcome"] = r.outcome;
  j["detail"] = text_or_null(r.detail);
  return j;
}

OrderedJson to_json(const AppState& r) {
  OrderedJson j = OrderedJson::object();
  j["configured"] = r.configured;
  j["state"] = r.state;
  j["recovery_pending"] = r.recovery_pending;
  j["alarm"] = record_or_null(r.alarm);
  j["auto_rebalance"] = r.auto_rebalance;
  j["budget_cap_usdt"] = text_or_null(r.budget_cap_usdt);
  j["last_cycle"] = record_or_null(r.last_cycle);
  return j;
}

OrderedJson to_json(const RunOutcome& r) {
  OrderedJson j = OrderedJson::object();
  j["outcome"] = r.outcome;
  j["artifact_hash"] = text_or_null(r.artifact_hash);
  j["detail"] = text_or_null(r.detail);
  j["alarm"] = record_or_null(r.alarm);
  return j;
}

OrderedJson to_json(const Position& r) {
  OrderedJson j = OrderedJson::object();
  j["symbol"] = r.symbol;
  j["quantity"] = r.quantity;
  j["value"] = text_or_null(r.value);
  j["kind"] = r.kind;
  return j;
}

OrderedJson to_json(const Portfolio& r) {
  OrderedJson j = OrderedJson::object();
  j["positions"] = to_json_array(r.positions);
  j["total_equity"] = r.total_equity;
  j["currency"] = r.currency;
  return j;
}

OrderedJson to_json(const Strategy& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["label"] = r.label;
  j["description"] = r.description;
  j["total_return_pct"] = r.total_return_pct;
  j["max_drawdown_pct"] = r.max_drawdown_pct;
  j["sharpe"] = r.sharpe;
  j["active"] = r.active;
  return j;
}

OrderedJson to_json(const CurvePoint& r) {
  OrderedJson j = OrderedJson::object();
  j["as_of"] = date_text(r.as_of);
  j["equity"] = r.equity;
  return j;
}

OrderedJson to_json(const BacktestCurve& r) {
  OrderedJson j = OrderedJson::object();
  j["strategy_id"] = r.strategy_id;
  j["points"] = to_json_array(r.points);
  return j;
}

OrderedJson to_json(const RegisteredAccount& r) {
  OrderedJson j = OrderedJson::object();
  j["account_id"] = r.account_id;
  j["masked_label"] = r.masked_label;
  j["perms"] = r.perms;
  return j;
}

OrderedJson to_json(const ServerConfigView& r) {
  OrderedJson j = OrderedJson::object();
  j["server_url"] = r.server_url;
  j["token_storage"] = r.token_storage;
  return j;
}

OrderedJson to_json(const PublicIp& r) {
  OrderedJson j = OrderedJson::object();
  j["ip"] = r.ip;
  j["is_ipv6"] = r.is_ipv6;
  return j;
}

std::string compact_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace morvik::shell
