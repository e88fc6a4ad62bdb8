#pragma once
// What the last execution did for one target symbol: the value of the client's `intents` map,
// keyed by symbol, read back by the fill read-back.

#include <optional>
#include <string>

#include "base/decimal.h"

namespace morvik::brokers::okx {

// The outcome of one symbol in a run.
struct IntentOutcome {
  enum class Kind {
    NoOrder,      // no order was needed or possible
    CashLimited,  // a buy was cut by the available USDT
    DustLeft,     // a zero-weight symbol keeps a remainder the lot step does not allow to sell
    Filled,       // the order was reported filled
    Unconfirmed,  // accepted, but seen neither filled nor canceled within the polls
    Failed,       // rejected (the error's display text) or canceled ("주문이 취소됨")
  };
  Kind kind = Kind::NoOrder;
  std::string failure;  // the text of Failed; empty otherwise

  static IntentOutcome of(Kind k) { return {k, {}}; }
  static IntentOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  friend bool operator==(const IntentOutcome&, const IntentOutcome&) = default;
};

struct IntentRecord {
  std::string inst_id;                  // the instrument the order went (or would have gone) to
  std::optional<std::string> order_id;  // the exchange's "ordId" of an accepted order
  IntentOutcome outcome;
  Decimal target_weight;
  friend bool operator==(const IntentRecord&, const IntentRecord&) = default;
};

}  // namespace morvik::brokers::okx
