#include "brokers/okx/readback.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "brokers/okx/client.h"
#include "brokers/okx/symbols.h"

namespace morvik::brokers::okx {

std::expected<std::vector<OrderIntent>, BrokerError> OkxBroker::read_back_fills(
    std::string_view run_id) {
  std::vector<OrderIntent> filled;
  if (!client.last_run_id || *client.last_run_id != run_id) return filled;
  for (const auto& [symbol, record] : client.intents) {
    bool counts = false;
    switch (record.outcome.kind) {
      case IntentOutcome::Kind::NoOrder:
      case IntentOutcome::Kind::Filled:
        counts = true;
        break;
      case IntentOutcome::Kind::CashLimited:
      case IntentOutcome::Kind::DustLeft:
      case IntentOutcome::Kind::Failed:
        break;
      case IntentOutcome::Kind::Unconfirmed: {
        std::expected<OrderState, BrokerError> state = OrderState::Pending;
        if (record.order_id) {
          state = client.order_state(credentials, record.inst_id, *record.order_id);
        } else if (record.client_order_id) {  // the reply to the order was lost
          state =
              client.order_state_by_client_id(credentials, record.inst_id, *record.client_order_id);
        } else {
          break;
        }
        if (!state) return std::unexpected(std::move(state.error()));
        counts = *state == OrderState::Filled;
        break;
      }
    }
    if (counts) filled.push_back(OrderIntent{symbol, record.target_weight});
  }
  return filled;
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
    rows.push_back(BrokerPosition{symbol, amount, account->usd_value(code), false});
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
