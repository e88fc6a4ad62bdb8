#pragma once
// The records of the portfolio view: one holding or the cash row, and the account's total value.
// The operations (read_back_fills, positions, total_equity) are members of OkxBroker (client.h).

#include <optional>
#include <string>

#include "base/decimal.h"

namespace morvik::brokers::okx {

// One row of the portfolio.
struct BrokerPosition {
  // The stock symbol; for the cash row "현금(" + the cash currencies joined with "+" + ")".
  std::string symbol;
  Decimal quantity;              // available plus frozen; for the cash row the sum of its amounts
  std::optional<Decimal> value;  // USD value ("eqUsd"); for the cash row the sum (always present)
  bool is_cash = false;
  Decimal frozen;  // of the quantity, what open orders hold (frozenBal); 0 for the cash row
  friend bool operator==(const BrokerPosition&, const BrokerPosition&) = default;
};

// The account's total value: {"USD", totalEq} or {"USDT", the USDT holding}.
struct TotalEquity {
  std::string currency;
  Decimal amount;
  friend bool operator==(const TotalEquity&, const TotalEquity&) = default;
};

}  // namespace morvik::brokers::okx
