#pragma once
// The trading rules of one symbol as the pre-check found them: the value of the client's
// `instruments` map, keyed by the target's symbol.

#include <string>

#include "base/decimal.h"

namespace morvik::brokers::okx {

struct InstrumentSpec {
  std::string inst_id;  // exactly as the exchange reported it in "instId"
  Decimal lot_sz;       // the quantity step ("lotSz")
  Decimal min_sz;       // the smallest order quantity ("minSz")
  friend bool operator==(const InstrumentSpec&, const InstrumentSpec&) = default;
};

// True when no order can be placed for the quantity: it is below one lot or below the minimum
// size. Such a remainder can never be traded, by this run or any later one.
inline bool untradeable(const Decimal& quantity, const Decimal& lot_sz, const Decimal& min_sz) {
  return quantity < lot_sz || quantity < min_sz;
}

}  // namespace morvik::brokers::okx
