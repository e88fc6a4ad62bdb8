#pragma once
// The account the rebalance benchmarks trade, scripted on the fake exchange.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/decimal.h"
#include "base/order_intent.h"
#include "brokers/okx/symbols.h"
#include "testing/fake_exchange.h"

namespace morvik::bench {

// n symbols: a quarter held above target, a quarter held and to be sold out (weight 0), a
// quarter held below target, a quarter not held. The positive weights add up to 0.9.
inline std::vector<OrderIntent> script_account(test::FakeExchange& fake, int n) {
  fake.set_balance("USDT", "50000");
  std::vector<OrderIntent> targets;
  const int positive = n - n / 4;
  for (int i = 0; i < n; ++i) {
    const std::string symbol = fmt::format("B{:03}", i);
    const std::string inst = brokers::okx::stock_token_inst_id(symbol);
    const std::string price = fmt::format("{}.25", 10 + i);
    fake.add_instrument(inst, "0.01", "0.01");
    fake.set_book(inst, price, price);
    const int kind = i % 4;
    if (kind != 3) {
      fake.set_balance(brokers::okx::stock_token_ccy(symbol), kind == 0 ? "900.5" : "12.34");
    }
    const std::string weight =
        kind == 1 ? "0" : decimal_text(*Decimal::from_int(9).div(Decimal::from_int(10 * positive)));
    targets.push_back(OrderIntent{symbol, *parse_decimal(weight)});
  }
  return targets;
}

}  // namespace morvik::bench
