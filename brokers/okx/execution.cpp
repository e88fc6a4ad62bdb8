#include "brokers/okx/execution.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "brokers/okx/checked_decimal.h"
#include "brokers/okx/client.h"
#include "brokers/okx/orders.h"
#include "brokers/okx/precheck.h"
#include "brokers/okx/symbols.h"

namespace morvik::brokers::okx {
namespace {

using Kind = IntentOutcome::Kind;

const Decimal& buy_cash_factor() {
  static const Decimal factor = *Decimal::parse_plain(kBuyCashFactor);
  return factor;
}

// The working values of one run.
struct Run {
  std::string run_id;
  std::string prefix;                   // of every client order id of the run
  uint32_t time_stamp = 0;              // of every client order id of the run
  uint32_t attempt = 1;                 // of every client order id of the run
  uint32_t counter = 0;                 // orders sent so far, sells and buys together
  uint32_t accepted = 0;                // orders with an order id
  std::vector<std::string> rejections;  // "{symbol}: {text}" of every definitely refused order
  uint32_t* order_requests = nullptr;   // the client's count of order requests
};

// Tells the journal the end of an accepted order once its polls saw one: filled (what the exchange
// showed filled, else the quantity asked) or cancelled (what it showed filled, else nothing when
// no fill of it was seen; unknown, and so left open, when one was).
void note_end(OkxClient& client, const IntentRecord& r) {
  if (client.order_journal() == nullptr || !r.client_order_id) return;
  const std::string& id = r.order_id ? *r.order_id : *r.client_order_id;
  const std::optional<Kind> fill = r.fill ? r.fill : std::optional<Kind>(r.outcome.kind);
  std::optional<Decimal> shown = client.fill_amount(id);
  std::optional<std::string_view> ord_id;
  if (r.order_id) ord_id = *r.order_id;
  if (fill == Kind::Filled) {
    client.order_journal()->ended(*r.client_order_id, ord_id, shown.value_or(r.asked),
                                  client.coin_fee(id));
  } else if (fill == Kind::Failed) {
    if (!shown && client.fill_seen(id)) return;
    client.order_journal()->ended(*r.client_order_id, ord_id, shown.value_or(Decimal()),
                                  shown ? client.coin_fee(id) : std::optional<Decimal>(Decimal()));
  }
}

// Pause, next client order id, the order, its polling when it was accepted, and its log line.
// The record holds the order id and the fill polling's outcome when the order was accepted;
// Failed with the error's display text when it was definitely refused (also noted among the
// run's rejections); Unconfirmed when its reply was lost (the exchange may have taken it: never a
// refusal, and findable by its client order id).
std::expected<IntentRecord, BrokerError> place(OkxClient& client, const ApiCredentials& credentials,
                                               Run& run, const OrderIntent& t,
                                               std::string_view inst_id, std::string_view side,
                                               const Decimal& quantity) {
  const auto log = logger(kLogTarget);
  const std::string_view side_word = side == "sell" ? "매도" : "매수";
  client.pause_before_order();
  ++run.counter;
  const std::string id = client_order_id(run.prefix, run.counter, run.time_stamp, run.attempt);
  OrderJournal* journal = client.order_journal();
  if (journal != nullptr) {
    // Recorded before it is sent: an order the journal does not hold is never sent.
    auto kept = journal->sending({run.run_id, t.symbol, inst_id, side, id, quantity});
    if (!kept)
      return std::unexpected(BrokerError::not_submitted(fmt::format(
          "{} {} 주문을 기록하지 못해 보내지 않음: {}", t.symbol, side_word, kept.error())));
  }
  ++*run.order_requests;  // counted before the request is built: from here it may be sent
  IntentRecord r{std::string(inst_id), std::nullopt, IntentOutcome::of(Kind::Unconfirmed),
                 t.target_weight, id};
  r.asked = quantity;
  auto ord_id = client.place_market_order(credentials, inst_id, side, quantity, id);
  if (ord_id) {
    r.order_id = *ord_id;
    r.outcome = client.wait_for_fill(credentials, inst_id, *ord_id);
    r.fill = r.outcome.kind;
    ++run.accepted;
    log->info("{} 주문 접수 symbol={}", side_word, t.symbol);
    note_end(client, r);
    return r;
  }
  const std::string error_text = ord_id.error().text();
  if (is_definite_refusal(ord_id.error())) {
    if (journal != nullptr) journal->ended(id, std::nullopt, Decimal(), Decimal());
    r.outcome = IntentOutcome::failed(error_text);
    log->warn("{} 주문 거부 symbol={} error={}", side_word, t.symbol, error_text);
    run.rejections.push_back(fmt::format("{}: {}", t.symbol, error_text));
  } else {
    log->warn("{} 주문 응답 유실 — 접수 여부 미확인 symbol={} clOrdId={} error={}", side_word,
              t.symbol, id, error_text);
  }
  return r;
}

// True when no order of the quantity can be placed: not above zero, or below the minimum size.
bool below_minimum_size(const Decimal& quantity, const Decimal& min_sz) {
  return quantity < min_sz || !(quantity > Decimal());
}

std::expected<Decimal, BrokerError> mul(const Decimal& a, const Decimal& b, std::string_view sym) {
  return checked(a.mul(b), sym);
}

// The share of the operating value a buy cut by the cash may leave untraded: what the cash factor
// holds back (1 - 0.998) widened by the tolerance of the weights' sum (targets may ask for up to
// 1.0001 of the total).
const Decimal& cut_buy_slack() {
  static const Decimal slack = [] {
    const Decimal one = Decimal::from_int(1);
    const Decimal held_back = *one.sub(*Decimal::parse_plain(kBuyCashFactor));
    return *held_back.add(*Decimal::parse_plain(kWeightSumSlack));
  }();
  return slack;
}

// What a buy cut by the cash leaves off target when `missing` (in the stock token) of its desired
// quantity was not bought, by an order of `placed` or by none: Negligible when what is missing
// cannot be traded, or when its value is within cut_buy_slack of the total (a placed order may
// round down by one more lot than that). Anything more is CashShort: the cash there was could not
// pay for it (the cut quantity is what it could pay for).
std::expected<Remainder, BrokerError> judge_cut_buy(const Decimal& missing, bool placed,
                                                    const BuyLeg& leg, const Decimal& total,
                                                    std::string_view symbol) {
  if (!(missing > Decimal())) return Remainder::None;
  if (untradeable(missing, leg.lot_sz, leg.min_sz)) return Remainder::Negligible;
  Decimal off_target = missing;
  if (placed) {
    MORVIK_OKX_TRY(beyond_rounding, checked(missing.sub(leg.lot_sz), symbol));
    off_target = beyond_rounding;
  }
  MORVIK_OKX_TRY(value, mul(off_target, leg.ask, symbol));
  MORVIK_OKX_TRY(allowed, mul(total, cut_buy_slack(), symbol));
  return value <= allowed ? Remainder::Negligible : Remainder::CashShort;
}

// Onto a cut buy's record: what it left, as judged; a cut of less than the rounding still leaves
// something, judged as negligible. While a sale of the run may still pay out, the cash read was
// not the run's final cash: a cut beyond the rounding is then a real shortfall (Tradeable), never
// taken for one that no run could buy (CashShort).
void mark_cut_buy(IntentRecord& r, Remainder judged, const Decimal& missing, bool sales_open) {
  if (judged == Remainder::CashShort && sales_open) {
    judged = Remainder::Tradeable;
    r.short_for_open_sale = true;
  }
  r.remainder = judged == Remainder::None ? Remainder::Negligible : judged;
  if (judged == Remainder::CashShort) r.unbought = missing;
}

// True when the record is of an order that may still be open on the exchange: seen neither filled
// nor canceled, and possibly taken.
bool still_open(const IntentRecord& r) {
  return r.outcome.is(Kind::Unconfirmed) && r.may_have_order();
}

// Before the buys read the cash: one more round of fill polls for every sale of the run that the
// polls left open, so that what it brings in is there when the buys are sized. A sale that fills
// now is recorded as it would have been had it filled within its own polls; one whose reply was
// lost is asked for by its client order id. True when a sale is still open afterwards.
bool wait_for_open_sales(OkxClient& client, const ApiCredentials& credentials,
                         std::map<std::string, IntentRecord>& records) {
  bool open = false;
  for (auto& [symbol, r] : records) {
    if (!still_open(r)) continue;
    IntentOutcome now = IntentOutcome::of(Kind::Unconfirmed);
    if (r.order_id) {
      now = client.wait_for_fill(credentials, r.inst_id, *r.order_id);
    } else {
      for (uint32_t poll = 0; poll < client.pacing().max_polls; ++poll) {
        if (poll > 0) sleep_unless_zero(client.sleeper(), client.pacing().poll_interval);
        auto state = client.order_state_by_client_id(credentials, r.inst_id, *r.client_order_id);
        if (!state) continue;
        if (*state == OrderState::Filled) now = IntentOutcome::of(Kind::Filled);
        if (*state == OrderState::Canceled) now = IntentOutcome::failed("주문이 취소됨");
        if (!now.is(Kind::Unconfirmed)) break;
      }
    }
    if (now.is(Kind::Unconfirmed)) {
      r.open_when_buys_sized = true;
      open = true;
      continue;
    }
    r.fill = now.kind;
    note_end(client, r);
    // A zero weight that keeps a residue is DustLeft once its sale has filled.
    const bool residue = r.target_weight.is_zero() && r.remainder != Remainder::None;
    r.outcome = now.is(Kind::Filled) && residue ? IntentOutcome::of(Kind::DustLeft) : now;
  }
  return open;
}

// What the targets hold once the sales are over, valued as the run's total was: a positive weight
// its holding (available plus frozen) at the ask, a zero weight its holding less what open orders
// of the user's froze before the run (so that a sale of the run's still open counts), and of a
// symbol carried for stopped runs no more than their own part, at the bid.
// A buy leg's holding is at the ask read for it; any other at the book the valuation read (or,
// for a holding that came after the valuation, at one read now).
std::expected<Decimal, BrokerError> held_after_sales(
    OkxClient& client, const std::vector<OrderIntent>& targets, const Balance& b1,
    const Balance& b2, const std::vector<BuyLeg>& legs,
    const std::map<std::string, Quote>& valued_at) {
  Decimal held;
  for (const OrderIntent& t : targets) {
    if (!client.instruments().contains(t.symbol)) continue;  // not valued in the total either
    const bool zero_weight = t.target_weight.is_zero();
    const std::string ccy = stock_token_ccy(t.symbol);
    Decimal amount = b2.holding(ccy);
    if (zero_weight) {
      amount = amount.sub(b1.frozen(ccy)).value_or(Decimal());
      // Of the runs' own part, what the sale has not taken yet.
      if (const auto limit = client.sale_limits().find(t.symbol);
          limit != client.sale_limits().end()) {
        const Decimal sold = b1.holding(ccy).sub(b2.holding(ccy)).value_or(Decimal());
        amount = std::min(amount, limit->second.sub(sold).value_or(Decimal()));
      }
    }
    if (!(amount > Decimal())) continue;
    Decimal value;
    const auto leg =
        std::ranges::find_if(legs, [&t](const BuyLeg& l) { return &l.target.get() == &t; });
    if (leg != legs.end()) {
      value = leg->current_value;
    } else {
      Quote quote;
      if (auto known = valued_at.find(t.symbol); known != valued_at.end()) {
        quote = known->second;
      } else {
        MORVIK_OKX_TRY(read, client.best_quotes(stock_token_inst_id(t.symbol)));
        quote = read;
      }
      MORVIK_OKX_TRY(v, mul(amount, zero_weight ? quote.bid : quote.ask, t.symbol));
      value = v;
    }
    MORVIK_OKX_TRY(sum, checked(held.add(value), t.symbol));
    held = sum;
  }
  return held;
}

}  // namespace

std::vector<std::reference_wrapper<const OrderIntent>> buy_candidates(
    const std::vector<OrderIntent>& targets) {
  std::vector<std::reference_wrapper<const OrderIntent>> out;
  for (const OrderIntent& t : targets)
    if (t.target_weight > Decimal()) out.emplace_back(t);
  return out;
}

Decimal buy_shortfall(const Decimal& total, const BuyLeg& leg) {
  auto goal = leg.target.get().target_weight.mul(total);
  if (!goal) return Decimal();
  auto shortfall = goal->sub(leg.current_value);
  return shortfall ? *shortfall : Decimal();
}

bool by_buy_shortfall(const Decimal& total, const BuyLeg& a, const BuyLeg& b) {
  return buy_shortfall(total, a) > buy_shortfall(total, b);
}

std::expected<uint32_t, BrokerError> OkxClient::execute(const ApiCredentials& credentials,
                                                        std::string_view run_id,
                                                        const std::vector<OrderIntent>& targets,
                                                        uint32_t attempt) {
  const auto log = logger(kLogTarget);
  intents_.clear();
  order_requests_ = 0;
  last_run_id_ = std::string(run_id);
  if (targets.empty()) return 0u;

  bool prechecked = !instruments_.empty();
  for (const OrderIntent& t : targets)
    if (!instruments_.contains(t.symbol)) prechecked = false;
  if (!prechecked) {
    auto checked_run = precheck(credentials, targets);
    if (!checked_run) return std::unexpected(std::move(checked_run.error()));
  }

  Run run;
  run.run_id = std::string(run_id);
  run.prefix = client_order_id_prefix(run_id);
  run.time_stamp = client_order_time_stamp(clock().now());
  run.attempt = attempt;
  run.order_requests = &order_requests_;

  auto record = [this](const std::string& symbol, IntentRecord r) {
    intents_.insert_or_assign(symbol, std::move(r));
  };
  // The target's record when it gets no order.
  auto record_no_order = [&record](const OrderIntent& t, std::string inst_id, IntentOutcome o,
                                   Remainder remainder = Remainder::None,
                                   const Decimal& held_in_orders = Decimal()) {
    IntentRecord r{std::move(inst_id), std::nullopt, std::move(o), t.target_weight, std::nullopt};
    r.remainder = remainder;
    r.held_in_orders = held_in_orders;
    record(t.symbol, std::move(r));
  };

  // --- Valuation ---
  MORVIK_OKX_TRY(b1, balance(credentials));
  Decimal total = b1.available(kQuoteCcy);
  Decimal unsold;  // the remainders of zero weights that no order can take, at the bid
  std::map<std::string, Quote> valued_at;  // by symbol: the book the valuation read
  for (const OrderIntent& t : targets) {
    // A zero weight is worth what the run sells of it: what open orders of the user's hold stays
    // held, and its cash will not come to the buys.
    // Of that only what an order can take: a remainder below one lot or below the minimum size is
    // sold by no run, and its value is no cash for the buys (they would be sized to goals the
    // cash cannot reach, the first bought above its goal, the last cut).
    const bool zero_weight = t.target_weight.is_zero();
    const std::string ccy = stock_token_ccy(t.symbol);
    const auto spec = instruments_.find(t.symbol);
    if (spec == instruments_.end()) continue;
    const Decimal held = zero_weight ? runs_part(t.symbol, b1.available(ccy)) : b1.holding(ccy);
    if (!(held > Decimal())) continue;
    Decimal sellable = held;
    if (zero_weight) {
      sellable = floor_to_lot(held, spec->second.lot_sz);
      if (below_minimum_size(sellable, spec->second.min_sz)) sellable = Decimal();
    }
    MORVIK_OKX_TRY(quote, best_quotes(stock_token_inst_id(t.symbol)));
    MORVIK_OKX_TRY(value, mul(sellable, zero_weight ? quote.bid : quote.ask, t.symbol));
    MORVIK_OKX_TRY(sum, checked(total.add(value), t.symbol));
    total = sum;
    MORVIK_OKX_TRY(left, checked(held.sub(sellable), t.symbol));
    MORVIK_OKX_TRY(left_value, mul(left, quote.bid, t.symbol));
    MORVIK_OKX_TRY(with_left, checked(unsold.add(left_value), t.symbol));
    unsold = with_left;
    valued_at.insert_or_assign(t.symbol, quote);
  }
  // Under a cap the room is what the cap leaves over all that is held, those remainders too.
  MORVIK_OKX_TRY(worth, checked(total.add(unsold), "USDT"));
  Decimal cap_total = worth;
  if (budget_cap_ && budget_cap_->usdt() < total) total = budget_cap_->usdt();
  if (budget_cap_ && budget_cap_->usdt() < cap_total) cap_total = budget_cap_->usdt();

  // --- Sells, in target order, all amounts from the first balance ---
  for (const OrderIntent& t : targets) {
    const auto spec_it = instruments_.find(t.symbol);
    if (spec_it == instruments_.end()) {  // a zero-weight target the exchange does not list
      // What the runs hold of it stays to be sold once it is listed again; what open orders of the
      // user's own hold is the user's.
      const std::string ccy = stock_token_ccy(t.symbol);
      const Decimal own = runs_part(t.symbol, b1.available(ccy));
      const Remainder stays = own > Decimal() ? Remainder::Tradeable : Remainder::None;
      record_no_order(t, stock_token_inst_id(t.symbol), IntentOutcome::of(Kind::NoOrder), stays);
      intents_.at(t.symbol).left_over = own;
      intents_.at(t.symbol).runs_part_only = own < b1.available(ccy);
      continue;
    }
    const InstrumentSpec instrument = spec_it->second;
    const std::string ccy = stock_token_ccy(t.symbol);
    const bool zero_weight = t.target_weight.is_zero();
    // Of a zero weight only the runs' own part is sold; what the user holds beside it stays, and
    // is neither residue nor a remainder.
    const Decimal available =
        zero_weight ? runs_part(t.symbol, b1.available(ccy)) : b1.available(ccy);
    const bool runs_part_only = zero_weight && available < b1.available(ccy);
    const Decimal holding = b1.holding(ccy);

    Decimal quantity;
    if (zero_weight) {
      quantity = available;
    } else if (holding > Decimal()) {
      MORVIK_OKX_TRY(quote, best_quotes(instrument.inst_id));
      MORVIK_OKX_TRY(goal, mul(t.target_weight, total, t.symbol));
      MORVIK_OKX_TRY(target_quantity, checked(goal.div(quote.ask), t.symbol));
      MORVIK_OKX_TRY(excess, checked(holding.sub(target_quantity), t.symbol));
      quantity = std::clamp(excess, Decimal(), std::max(available, Decimal()));
    }
    quantity = floor_to_lot(quantity, instrument.lot_sz);
    const bool below_minimum = below_minimum_size(quantity, instrument.min_sz);

    Decimal residue;
    Decimal held_in_orders;
    Remainder remainder = Remainder::None;
    IntentOutcome provisional = IntentOutcome::of(Kind::NoOrder);
    if (!zero_weight) {
      if (below_minimum) continue;  // the buy phase records the symbol
    } else {
      // Only what is available is the run's to sell; the frozen part is held in open orders of
      // the user's own and left alone.
      held_in_orders = b1.frozen(ccy);
      if (held_in_orders > Decimal())
        log->info("사용자 미체결 주문에 묶인 수량 — 팔지 않고 그대로 둠 symbol={} frozen={}",
                  t.symbol, decimal_text(held_in_orders));
      // Without an order all that is available stays; after the sell, the residue.
      MORVIK_OKX_TRY(left, checked(available.sub(quantity), t.symbol));
      residue = below_minimum ? available : left;
      if (residue > Decimal()) {
        remainder = untradeable(residue, instrument.lot_sz, instrument.min_sz)
                        ? Remainder::Negligible
                        : Remainder::Tradeable;
        std::optional<Decimal> residue_value;
        if (auto quote = best_quotes(instrument.inst_id)) {
          if (auto v = residue.mul(quote->bid)) residue_value = *v;
        }
        log->info(
            "매도 후 팔 수 없는 잔여분 발생 — lotSz 미만의 먼지, 다음 리밸런싱에서도 팔지 못함 "
            "symbol={} residue={} residue_value={}",
            t.symbol, decimal_text(residue),
            residue_value ? decimal_text(*residue_value) : std::string("-"));
        provisional = IntentOutcome::of(Kind::DustLeft);
      }
      if (below_minimum) {
        record_no_order(t, instrument.inst_id, provisional, remainder, held_in_orders);
        intents_.at(t.symbol).runs_part_only = runs_part_only;
        intents_.at(t.symbol).left_over = residue;
        continue;
      }
    }

    MORVIK_OKX_TRY(placed, place(*this, credentials, run, t, instrument.inst_id, "sell", quantity));
    placed.held_in_orders = held_in_orders;
    placed.runs_part_only = runs_part_only;
    placed.left_over = residue;
    if (placed.outcome.is(Kind::Filled) && residue > Decimal())
      placed.outcome = IntentOutcome::of(Kind::DustLeft);
    // Kept also while the sell is unconfirmed: the read-back judges it the same way once filled.
    if (placed.may_have_order()) placed.remainder = remainder;
    record(t.symbol, std::move(placed));
  }

  // --- Buys, largest shortfall first ---
  const auto candidates = buy_candidates(targets);
  if (!candidates.empty()) {
    // The buys are paid for by what the sales bring in: they wait, a bounded time, for the sales.
    const bool sales_open = wait_for_open_sales(*this, credentials, intents_);
    MORVIK_OKX_TRY(b2, balance(credentials));
    std::vector<BuyLeg> legs;
    for (const OrderIntent& t : candidates) {
      if (auto earlier = intents_.find(t.symbol); earlier != intents_.end()) {
        const Kind k = earlier->second.outcome.kind;
        if (k != Kind::NoOrder && k != Kind::Filled) continue;  // its sell failed or is open
      }
      const auto spec_it = instruments_.find(t.symbol);
      if (spec_it == instruments_.end())
        return std::unexpected(
            BrokerError::not_submitted(fmt::format("사전점검되지 않은 종목: {}", t.symbol)));
      const InstrumentSpec& instrument = spec_it->second;
      MORVIK_OKX_TRY(quote, best_quotes(instrument.inst_id));
      MORVIK_OKX_TRY(current, mul(b2.holding(stock_token_ccy(t.symbol)), quote.ask, t.symbol));
      legs.push_back(
          BuyLeg{instrument.inst_id, instrument.lot_sz, instrument.min_sz, t, quote.ask, current});
    }
    std::stable_sort(legs.begin(), legs.end(), [&total](const BuyLeg& a, const BuyLeg& b) {
      return by_buy_shortfall(total, a, b);
    });

    // Under a cap the buys spend together no more than the capped total leaves over what the
    // targets hold once the sales are over: a sale that did not go through (cancelled, refused,
    // filled in part, still open) keeps its share, and the free USDT beyond the cap stays outside.
    std::optional<Decimal> room;
    if (budget_cap_) {
      MORVIK_OKX_TRY(held, held_after_sales(*this, targets, b1, b2, legs, valued_at));
      room = cap_total > held ? cap_total.sub(held).value_or(Decimal()) : Decimal();
    }

    for (const BuyLeg& leg : legs) {
      const OrderIntent& t = leg.target.get();
      MORVIK_OKX_TRY(goal, mul(t.target_weight, total, t.symbol));
      MORVIK_OKX_TRY(shortfall, checked(goal.sub(leg.current_value), t.symbol));
      MORVIK_OKX_TRY(desired_raw, checked(std::max(shortfall, Decimal()).div(leg.ask), t.symbol));
      const Decimal desired = floor_to_lot(desired_raw, leg.lot_sz);
      const auto too_small = cap_too_small_.find(t.symbol);
      if (too_small != cap_too_small_.end() && desired_raw > Decimal()) {
        // The cap cannot buy one order of it: none is placed, and the run names it.
        log->info("운용 한도로 최소 주문을 살 수 없음 — 주문 없음 symbol={}", t.symbol);
        IntentRecord r{leg.inst_id, std::nullopt, IntentOutcome::of(Kind::NoOrder), t.target_weight,
                       std::nullopt};
        r.cap_too_small = too_small->second;
        record(t.symbol, std::move(r));
        continue;
      }
      if (below_minimum_size(desired, leg.min_sz)) {
        log->info("목표 이상 보유이거나 최소 주문량 미만 — 주문 없음 (의도는 기록) symbol={}",
                  t.symbol);
        record_no_order(t, leg.inst_id, IntentOutcome::of(Kind::NoOrder));
        continue;
      }

      MORVIK_OKX_TRY(b3, balance(credentials));
      MORVIK_OKX_TRY(affordable, checked(b3.available(kQuoteCcy).div(leg.ask), t.symbol));
      MORVIK_OKX_TRY(affordable_net, mul(affordable, buy_cash_factor(), t.symbol));
      const Decimal cash_quantity = floor_to_lot(affordable_net, leg.lot_sz);
      MORVIK_OKX_TRY(cash_plus_lot, checked(cash_quantity.add(leg.lot_sz), t.symbol));
      MORVIK_OKX_TRY(desired_net, mul(desired, buy_cash_factor(), t.symbol));
      const bool cash_short = cash_plus_lot < desired_net;
      bool cash_limited = cash_short;
      bool cut_by_cap = false;
      Decimal quantity = std::min(desired, cash_quantity);
      if (room) {
        MORVIK_OKX_TRY(room_raw, checked(room->div(leg.ask), t.symbol));
        const Decimal room_quantity = floor_to_lot(room_raw, leg.lot_sz);
        if (room_quantity < desired) {
          cash_limited = true;
          // The limit, not the cash, when there was cash for more than the limit left room for.
          cut_by_cap = room_quantity < cash_quantity || !cash_short;
        }
        quantity = std::min(quantity, room_quantity);
      }
      if (below_minimum_size(quantity, leg.min_sz)) {
        log->info("목표 이상 보유이거나 최소 주문량 미만 — 주문 없음 (의도는 기록) symbol={}",
                  t.symbol);
        MORVIK_OKX_TRY(cut, judge_cut_buy(desired, false, leg, total, t.symbol));
        IntentRecord r{leg.inst_id, std::nullopt, IntentOutcome::of(Kind::CashLimited),
                       t.target_weight, std::nullopt};
        mark_cut_buy(r, cut, desired, sales_open);
        r.cut_by_cap = cut_by_cap;
        record(t.symbol, std::move(r));
        continue;
      }

      MORVIK_OKX_TRY(placed, place(*this, credentials, run, t, leg.inst_id, "buy", quantity));
      if (room && placed.may_have_order()) {
        MORVIK_OKX_TRY(cost, mul(quantity, leg.ask, t.symbol));
        room = *room > cost ? room->sub(cost).value_or(Decimal()) : Decimal();
      }
      // A cut buy stays CashLimited whatever became of its order (unless it was refused); the
      // read-back counts it as done only when its order filled, and the run reports what it left
      // when that is more than the rounding (CashShort).
      if (cash_limited && placed.may_have_order()) {
        placed.outcome = IntentOutcome::of(Kind::CashLimited);
        MORVIK_OKX_TRY(missing, checked(desired.sub(quantity), t.symbol));
        MORVIK_OKX_TRY(cut, judge_cut_buy(missing, true, leg, total, t.symbol));
        mark_cut_buy(placed, cut, missing, sales_open);
        placed.cut_by_cap = cut_by_cap;
      }
      record(t.symbol, std::move(placed));
    }
  }

  // Only a run whose every order was definitely refused placed nothing.
  if (run.counter > 0 && run.rejections.size() == run.counter)
    return std::unexpected(
        BrokerError::all_rejected(fmt::format("{}", fmt::join(run.rejections, "; "))));
  return run.accepted;
}

}  // namespace morvik::brokers::okx
