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

}  // namespace morvik::brokers::okx
