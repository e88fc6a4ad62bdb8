#include "brokers/okx/readback.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "brokers/okx/client.h"
#include "brokers/okx/orders.h"
#include "brokers/okx/symbols.h"

namespace morvik::brokers::okx {

std::expected<std::vector<OrderIntent>, BrokerError> OkxBroker::read_back_fills(
    std::string_view run_id) {
  using Kind = IntentOutcome::Kind;
  std::vector<OrderIntent> filled;
  const auto* records = client.intents_of(run_id);
  if (records == nullptr) return filled;
  // True when the record's order is filled by now: asked again by its order id, or by its client
  // order id when the reply to it was lost; false when there is nothing to ask by.
  auto filled_now = [this](const IntentRecord& record) -> std::expected<bool, BrokerError> {
    std::expected<OrderState, BrokerError> state = OrderState::Pending;
    if (record.order_id) {
      state = client.order_state(credentials, record.inst_id, *record.order_id);
    } else if (record.client_order_id) {
      state = client.order_state_by_client_id(credentials, record.inst_id, *record.client_order_id);
    } else {
      return false;
    }
    if (!state) return std::unexpected(std::move(state.error()));
    return *state == OrderState::Filled;
  };
  for (const auto& [symbol, record] : *records) {
    // What the order left off target: nothing, or too little to trade, counts as done (the same
    // rule whether the fill was seen while polling or is seen now). DustLeft and CashLimited
    // always carry their remainder; a record without one is never taken for done.
    const bool remainder_done = record.remainder != Remainder::Tradeable;
    bool counts = false;
    switch (record.outcome.kind) {
      case Kind::NoOrder:
      case Kind::Filled:
        counts = true;
        break;
      case Kind::DustLeft:  // its sell filled, or it needed none
        counts = record.remainder == Remainder::Negligible;
        break;
      case Kind::CashLimited: {
        // What the cash could not pay for no run could buy with that cash either: done as far as
        // this run can go (the run reports it), like dust.
        if (record.remainder != Remainder::Negligible && record.remainder != Remainder::CashShort)
          break;
        if (!record.client_order_id || record.fill == Kind::Filled) {  // no order, or filled
          counts = true;
        } else if (record.fill != Kind::Failed) {  // still open, or its reply was lost
          auto now = filled_now(record);
          if (!now) return std::unexpected(std::move(now.error()));
          counts = *now;
        }
        break;
      }
      case Kind::Failed:
        break;
      case Kind::Unconfirmed: {
        auto now = filled_now(record);
        if (!now) return std::unexpected(std::move(now.error()));
        counts = *now && remainder_done;
        break;
      }
    }
    if (counts) filled.push_back(OrderIntent{symbol, record.target_weight});
  }
  return filled;
}

std::expected<std::optional<std::vector<std::string>>, BrokerError> OkxBroker::unfinished_orders(
    std::string_view run_id) {
  using Kind = IntentOutcome::Kind;
  const auto* records = client.intents_of(run_id);
  if (records == nullptr) return std::optional<std::vector<std::string>>();
  std::vector<std::string> open;
  for (const auto& [symbol, record] : *records) {
    if (!record.may_have_order()) continue;
    // Seen to end while polling: filled or canceled (a cut buy keeps its fill apart).
    if (record.fill == Kind::Filled || record.fill == Kind::Failed) continue;
    if (record.outcome.is(Kind::Filled) || record.outcome.is(Kind::DustLeft)) continue;
    std::expected<OrderState, BrokerError> state = OrderState::Pending;
    if (record.order_id) {
      state = client.order_state(credentials, record.inst_id, *record.order_id);
    } else {
      state = client.order_state_by_client_id(credentials, record.inst_id, *record.client_order_id);
    }
    if (!state) {
      // The exchange knows no order by that id: by the client order id, the lost request was
      // never taken; by the order id, the order was cancelled with nothing filled some while ago
      // (the exchange keeps those only for a while). Either has ended unfilled, unless a fill of
      // it was seen, which neither explains.
      const auto* api = state.error().get<BrokerError::Api>();
      if (api != nullptr && api->code == kOrderNotFoundCode) {
        const bool filled_in_part =
            (record.order_id && client.fill_seen(*record.order_id)) ||
            (record.client_order_id && client.fill_seen(*record.client_order_id));
        if (!filled_in_part) continue;
        return std::unexpected(BrokerError::fill_readback(
            fmt::format("체결이 확인된 {} 주문을 거래소가 없다고 답함 (code={}) — OKX의 주문 "
                        "내역에서 그 주문을 확인하세요",
                        symbol, kOrderNotFoundCode)));
      }
      return std::unexpected(std::move(state.error()));
    }
    if (*state == OrderState::Pending) open.push_back(symbol);
  }
  return std::optional<std::vector<std::string>>(std::move(open));
}

std::vector<CashShortfall> OkxBroker::cash_shortfalls(std::string_view run_id) const {
  std::vector<CashShortfall> out;
  if (const auto* records = client.intents_of(run_id)) {
    for (const auto& [symbol, record] : *records) {
      if (record.remainder != Remainder::CashShort) continue;
      // In lots of the instrument the buy went to (known: it was a buy leg of that run).
      Decimal lots;
      if (auto rule = client.instruments().find(symbol); rule != client.instruments().end())
        lots = record.unbought.div(rule->second.lot_sz).value_or(Decimal());
      out.push_back(CashShortfall{symbol, record.unbought, lots, record.cut_by_cap});
    }
  }
  return out;
}

std::vector<std::string> OkxBroker::cap_too_small(std::string_view run_id) const {
  std::vector<std::string> out;
  if (const auto* records = client.intents_of(run_id)) {
    for (const auto& [symbol, record] : *records)
      if (!record.cap_too_small.empty()) out.push_back(record.cap_too_small);
  }
  return out;
}

std::vector<OrderIntent> OkxBroker::left_to_sell(std::string_view run_id) const {
  std::vector<OrderIntent> left;
  if (const auto* records = client.intents_of(run_id)) {
    for (const auto& [symbol, record] : *records)
      if (record.target_weight.is_zero() && record.remainder == Remainder::Tradeable)
        left.push_back(OrderIntent{symbol, Decimal()});
  }
  return left;
}

std::map<std::string, Decimal> OkxBroker::left_quantities(std::string_view run_id) const {
  std::map<std::string, Decimal> left;
  if (const auto* records = client.intents_of(run_id)) {
    for (const auto& [symbol, record] : *records)
      if (record.target_weight.is_zero() && record.remainder == Remainder::Tradeable)
        left.insert_or_assign(symbol, record.left_over);
  }
  return left;
}

std::vector<HeldInOrders> OkxBroker::held_in_orders(std::string_view run_id) const {
  std::vector<HeldInOrders> held;
  if (const auto* records = client.intents_of(run_id)) {
    for (const auto& [symbol, record] : *records)
      if (record.held_in_orders > Decimal()) held.push_back({symbol, record.held_in_orders});
  }
  return held;
}

std::optional<AwaitedSales> OkxBroker::awaited_sales(std::string_view run_id) const {
  const auto* records = client.intents_of(run_id);
  if (records == nullptr) return std::nullopt;
  AwaitedSales awaited;
  for (const auto& [symbol, record] : *records) {
    if (record.open_when_buys_sized) awaited.sales.push_back(symbol);
    if (record.short_for_open_sale) awaited.buys.push_back(symbol);
  }
  if (awaited.buys.empty()) return std::nullopt;
  return awaited;
}

std::expected<bool, BrokerError> OkxBroker::run_bought(std::string_view run_id,
                                                       std::string_view symbol) {
  const std::string prefix = client_order_id_prefix(run_id);
  auto history = client.order_history(credentials, stock_token_inst_id(symbol));
  if (!history) return std::unexpected(std::move(history.error()));
  for (const HistoryOrder& order : history->orders) {
    if (order.cl_ord_id.starts_with(prefix) && order.side == "buy" && order.filled > Decimal())
      return true;
  }
  if (!history->complete)
    return std::unexpected(
        BrokerError::format(fmt::format("{}의 주문 내역이 {}건을 넘어 끝까지 읽지 못함", symbol,
                                        kPendingOrdersMaxPages * kPendingOrdersPageLimit)));
  return false;
}

std::expected<std::vector<BrokerPosition>, BrokerError> OkxBroker::positions() {
  auto account = client.balance(credentials);
  if (!account) return std::unexpected(std::move(account.error()));

  std::vector<BrokerPosition> rows;
  std::vector<std::tuple<std::string, Decimal, Decimal>> cash;  // code, amount, USD value
  for (const auto& [code, amount] : account->holding_amounts) {
    if (!(amount > Decimal())) continue;
    if (!code.starts_with("X") || code.size() == 1) {
      if (auto usd = account->usd_value(code)) cash.emplace_back(code, amount, *usd);
      continue;
    }
    const std::string symbol = code.substr(1);
    if (!is_supported_symbol(symbol)) continue;
    // A holding that cannot be looked up fails the query: left out, it would read as zero.
    auto inst = client.instrument(stock_token_inst_id(symbol));
    if (!inst) return std::unexpected(std::move(inst.error()));
    if (!inst->has_value() || !(*inst)->stock_token) continue;
    rows.push_back(
        BrokerPosition{symbol, amount, account->usd_value(code), false, account->frozen(code)});
  }

  if (!cash.empty()) {
    std::sort(cash.begin(), cash.end(),
              [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    std::vector<std::string> codes;
    Decimal quantity, value;
    for (const auto& [code, amount, usd] : cash) {
      codes.push_back(code);
      auto q = quantity.add(amount);
      auto v = value.add(usd);
      if (!q || !v) return std::unexpected(BrokerError::format("현금 합계 범위 초과"));
      quantity = *q;
      value = *v;
    }
    rows.push_back(
        BrokerPosition{fmt::format("현금({})", fmt::join(codes, "+")), quantity, value, true});
  }
  // Byte order: the cash row, which begins with a Korean letter, comes last.
  std::stable_sort(rows.begin(), rows.end(), [](const BrokerPosition& a, const BrokerPosition& b) {
    return a.symbol < b.symbol;
  });
  return rows;
}

std::expected<TotalEquity, BrokerError> OkxBroker::total_equity() {
  auto account = client.balance(credentials);
  if (!account) return std::unexpected(std::move(account.error()));
  if (account->total_eq) return TotalEquity{"USD", *account->total_eq};
  return TotalEquity{std::string(kQuoteCcy), account->holding(kQuoteCcy)};
}

}  // namespace morvik::brokers::okx
