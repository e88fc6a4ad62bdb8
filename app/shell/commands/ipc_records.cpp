/*
 * Copies the engine's alarm, waiting sales and curve into the page's records, and turns finished
 * replies into text.
 */
#include "app/shell/commands/ipc_records.h"

namespace morvik::shell {

Alarm alarm_from_pending(const core::PendingAlarm& pending) {
  return Alarm{std::string(core::alarm_kind_code(pending.kind)), pending.message};
}

AwaitingSale awaiting_sale_from(const core::AwaitedSales& awaited) {
  return AwaitingSale{awaited.sales, awaited.buys};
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

std::string compact_json(const OrderedJson& value) {
  // An indent of -1 keeps the text on one line. The replace handler matters: the default one
  // throws on bytes that are not UTF-8.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace morvik::shell
