#pragma once
// What the last execution did for one target symbol: the value of the client's `intents` map,
// keyed by symbol, read back by the fill read-back.

#include <optional>
#include <string>
#include <vector>

#include "base/decimal.h"

namespace morvik::brokers::okx {

// The outcome of one symbol in a run.
struct IntentOutcome {
  enum class Kind {
    NoOrder,      // no order was needed or possible
    CashLimited,  // a buy was cut by the available USDT
    DustLeft,     // a zero-weight symbol keeps a remainder the lot step does not allow to sell
    Filled,       // the order was reported filled
    Unconfirmed,  // possibly taken, but seen neither filled nor canceled: polls used up, or the
                  // reply to the order was lost (then only the client order id is known)
    Failed,       // refused (the error's display text) or canceled ("주문이 취소됨")
  };
  Kind kind = Kind::NoOrder;
  std::string failure;  // the text of Failed; empty otherwise

  static IntentOutcome of(Kind k) { return {k, {}}; }
  static IntentOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool is(Kind k) const { return kind == k; }
  friend bool operator==(const IntentOutcome&, const IntentOutcome&) = default;
};

// What stays off target once a record's order (if any) has filled.
enum class Remainder {
  None,        // nothing: the target is reached
  Negligible,  // cannot be traded (below one lot or the minimum size), or within the cash
               // factor's shortfall: no run could do better
  CashShort,   // at least a whole lot of a buy that the cash there was could not pay for: no run
               // could do better with that cash either, but the target was not reached and the
               // run says so
  Tradeable,   // a real shortfall
};

struct IntentRecord {
  std::string inst_id;                  // the instrument the order went (or would have gone) to
  std::optional<std::string> order_id;  // the exchange's "ordId" of an accepted order
  IntentOutcome outcome;
  Decimal target_weight;
  // The "clOrdId" of the order this record describes, whatever became of it (accepted, refused,
  // reply lost); absent when the record is of no order. An order whose reply was lost can be
  // found again only by it.
  std::optional<std::string> client_order_id;
  // What the order asked for, in the stock token; 0 when the record is of no order.
  Decimal asked;
  // Set by the execution for a zero weight that keeps a residue and for a buy cut by the cash
  // (DustLeft, CashLimited, or Unconfirmed while such an order is still open), and for a zero
  // weight the exchange does not list (NoOrder, which still counts as done: Tradeable while
  // anything of it is held, so that later runs keep it).
  Remainder remainder = Remainder::None;
  // The fill polling's outcome of an accepted order (Filled, Unconfirmed or Failed); absent when
  // no order was accepted. Kept because CashLimited hides it.
  std::optional<IntentOutcome::Kind> fill;
  // Of a CashShort buy: what the cash could not buy, in the stock token.
  Decimal unbought;
  // Of a zero weight: what is frozen of it in open orders (the user's own; the run's are all over
  // before it starts). Not the run's to sell: left alone, neither residue nor a remainder.
  Decimal held_in_orders;
  // Of a zero weight: the run sold only the runs' own part of it, and the rest of the holding is
  // the user's (it tells nothing of whether the sale went through).
  bool runs_part_only = false;
  // Of a zero weight: what of the runs' own part the run left unsold (a remainder the next runs
  // sell, when it is Tradeable).
  Decimal left_over;
  // Of a sale: still open when the buys were sized, so that what it brings in was not there yet.
  bool open_when_buys_sized = false;
  // Of a buy: cut by the cash beyond the rounding while a sale of the run was still open; the
  // cash it lacked was still to come.
  bool short_for_open_sale = false;
  // Of a cut buy: the operating limit cut it, not the cash (there was cash for more).
  bool cut_by_cap = false;
  // Of a positive weight the operating limit cannot buy one order of, when the run wanted to buy
  // some: what its least order costs ("{symbol} 최소 주문 {n}개 약 {cost} USDT"); empty otherwise.
  std::string cap_too_small;

  // True when the exchange may hold an order of this record: it was accepted (an order id), or
  // it was sent and not refused (its reply was lost). A refused order holds nothing.
  bool may_have_order() const {
    return order_id.has_value() ||
           (client_order_id.has_value() && !outcome.is(IntentOutcome::Kind::Failed));
  }
  friend bool operator==(const IntentRecord&, const IntentRecord&) = default;
};

// A buy of a run left short of its target because the cash could not pay for it.
struct CashShortfall {
  std::string symbol;
  Decimal quantity;     // not bought, in the stock token
  Decimal lots;         // the same in lots of the instrument
  bool by_cap = false;  // the operating limit cut it, not the cash
  friend bool operator==(const CashShortfall&, const CashShortfall&) = default;
};

// A holding of a zero-weight target that open orders of the user's own hold: left alone.
struct HeldInOrders {
  std::string symbol;
  Decimal quantity;  // frozen, in the stock token
  friend bool operator==(const HeldInOrders&, const HeldInOrders&) = default;
};

// The buys of a run that waited for sales of the same run: the sales still open when the buys
// were sized, and the buys that the cash could not pay for then.
struct AwaitedSales {
  std::vector<std::string> sales;  // by symbol
  std::vector<std::string> buys;   // by symbol
  friend bool operator==(const AwaitedSales&, const AwaitedSales&) = default;
};

}  // namespace morvik::brokers::okx
