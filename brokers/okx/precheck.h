#pragma once
// The pre-check of a target list (OkxClient::precheck, in client.h) and the lot rounding it shares
// with the execution.

#include "base/decimal.h"

namespace morvik::brokers::okx {

// floor(quantity / lot) x lot; the quantity unchanged when the lot is 0 or less. 7.9 with lot 0.5
// gives 7.5; 0.3 with lot 1 gives 0.
Decimal floor_to_lot(const Decimal& quantity, const Decimal& lot_sz);

}  // namespace morvik::brokers::okx
