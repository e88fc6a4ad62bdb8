#pragma once
// One target of a run: a symbol and its exact target weight. The run engine builds the list, the
// intent log keeps it as JSON, and the exchange adapter executes it and reports it back as filled.

#include <string>

#include "base/decimal.h"

namespace morvik {

struct OrderIntent {
  std::string symbol;
  Decimal target_weight;  // keeps its scale; compared by value

  friend bool operator==(const OrderIntent&, const OrderIntent&) = default;
};

}  // namespace morvik
