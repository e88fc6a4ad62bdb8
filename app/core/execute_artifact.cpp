// The execution of a verified artifact: target list, pre-check, INTENT row, orders, verification
// with one re-check, RECONCILED row and chain anchors.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "app/core/artifact.h"
#include "app/core/fill_comparison.h"
#include "app/core/runner.h"
#include "brokers/okx/execution.h"

namespace morvik::core {

namespace okx = brokers::okx;

// The adapter lets the last buys of a run fall short by as much as the weights may exceed 1.
static_assert(kWeightSumTolerance == okx::kWeightSumSlack);

namespace {

// The orders of the run that the exchange ended unfilled or refused (a market order cancelled by
// its price protection, in part filled or not at all; a sale refused because the user's own order
// holds the shares), named at the head of a mismatch so that the user knows which order did not
// go through: "AAPL(주문이 취소됨) 주문이 끝까지 체결되지 않음 — ".
std::string ended_unfilled_text(const std::map<std::string, okx::IntentRecord>& intents) {
  std::vector<std::string> ended;
  for (const auto& [symbol, record] : intents) {
    if (record.outcome.is(okx::IntentOutcome::Kind::Failed) && record.client_order_id) {
      ended.push_back(fmt::format("{}({})", symbol, record.outcome.failure));
    }
  }
  if (ended.empty()) return {};
  return fmt::format("{} 주문이 끝까지 체결되지 않음 — ", fmt::join(ended, ", "));
}

// The mismatch of a run still off target after its re-check, each symbol named once: the orders
// the exchange ended unfilled or refused lead, then the targets without their fill that those do
// not already name ("AAPL(주문이 취소됨) 주문이 끝까지 체결되지 않음 — 체결 대조 불일치(재시도 1회
// 종료): 미체결 심볼 TSLA"). Without fills read back (the read-back failed) it ends with the two
// checks' texts, once when they are alike.
std::string mismatch_text(const std::map<std::string, okx::IntentRecord>& intents,
                          std::span<const OrderIntent> targets,
                          const std::optional<std::vector<OrderIntent>>& fills,
                          const std::string& first, const std::string& second) {
  const std::string head = ended_unfilled_text(intents);
  std::string tail;
  if (fills) {
    std::vector<std::string> unfilled, off_weight;
    for (const auto& target : targets) {
      const auto ended = intents.find(target.symbol);
      if (ended != intents.end() && ended->second.outcome.is(okx::IntentOutcome::Kind::Failed) &&
          ended->second.client_order_id)
        continue;  // named at the head
      auto fill = std::find_if(fills->begin(), fills->end(),
                               [&](const OrderIntent& f) { return f.symbol == target.symbol; });
      if (fill == fills->end()) {
        unfilled.push_back(target.symbol);
      } else if (!(fill->target_weight == target.target_weight)) {
        off_weight.push_back(target.symbol);
      }
    }
    std::vector<std::string> parts;
    if (!unfilled.empty())
      parts.push_back(fmt::format("미체결 심볼 {}", fmt::join(unfilled, ", ")));
    if (!off_weight.empty())
      parts.push_back(fmt::format("체결 비중 불일치 {}", fmt::join(off_weight, ", ")));
    tail = fmt::format("{}", fmt::join(parts, " · "));
  } else {
    tail = first == second ? second : fmt::format("{} / {}", first, second);
  }
  if (tail.empty()) return fmt::format("{}체결 대조 불일치(재시도 1회 종료)", head);
  return fmt::format("{}체결 대조 불일치(재시도 1회 종료): {}", head, tail);
}

// The exchange's code for an instrument id it does not know.
constexpr std::string_view kUnknownInstrumentCode = "51001";

bool lists(std::span<const OrderIntent> targets, const std::string& symbol) {
  return std::any_of(targets.begin(), targets.end(),
                     [&](const OrderIntent& t) { return t.symbol == symbol; });
}

}  // namespace

bool RebalanceRunner::execution_may_have_placed_orders() const {
  for (const auto& [symbol, record] : broker_.client.intents()) {
    if (record.may_have_order() || record.outcome.kind == okx::IntentOutcome::Kind::Unconfirmed) {
      return true;
    }
  }
  return false;
}

std::expected<void, std::string> RebalanceRunner::StoreJournal::sending(const Order& order) {
  if (store == nullptr) return {};
  auto kept = store->record_order(order.run_id,
                                  store::RunOrder{std::string(order.client_order_id),
                                                  std::string(order.symbol),
                                                  std::string(order.inst_id),
                                                  std::string(order.side),
                                                  order.quantity,
                                                  {},
                                                  {},
                                                  {}},
                                  now);
  if (!kept) return std::unexpected(kept.error().text());
  return {};
}

void RebalanceRunner::StoreJournal::ended(std::string_view client_order_id,
                                          std::optional<std::string_view> ord_id,
                                          const Decimal& filled,
                                          const std::optional<Decimal>& coin_fee) {
  // Best effort: an end not written is read back by the client order id when it is needed.
  if (store != nullptr)
    (void)store->record_order_end(client_order_id, ord_id, filled, coin_fee, now);
}

RebalanceRunner::JournalGuard RebalanceRunner::attach_journal(UtcTime now) {
  journal_.store = &store_;
  journal_.now = now;
  broker_.client.set_order_journal(store_.keeps_journal() ? &journal_ : nullptr);
  return JournalGuard{&broker_.client};
}

std::optional<std::string> RebalanceRunner::complete_order_ends(
    std::vector<store::RunSinceConfirmed>& runs, UtcTime now) {
  for (auto& run : runs) {
    for (store::RunOrder& o : run.orders) {
      if (o.filled) continue;
      auto cannot_tell = [&](const std::string& why) {
        return fmt::format(
            "중단된 이전 실행이 {}을(를) 샀는지 거래소에서 확인하지 못해 주문하지 않음 — 잠시 뒤 "
            "다시 시도하세요: {}",
            o.symbol, why);
      };
      auto state =
          broker_.client.order_state_by_client_id(broker_.credentials, o.inst_id, o.cl_ord_id);
      std::optional<Decimal> filled;
      if (!state) {
        const auto* api = state.error().get<okx::BrokerError::Api>();
        // Unknown by its client order id: never taken, or cancelled with nothing filled a while
        // ago (the exchange keeps those only for a while). The instrument unknown: nothing of it
        // can be traded or sold, and the run goes on without it.
        if (api && (api->code == okx::kOrderNotFoundCode || api->code == kUnknownInstrumentCode)) {
          if (broker_.client.fill_seen(o.cl_ord_id))
            return cannot_tell("체결이 확인된 주문을 거래소가 없다고 답함");
          filled = Decimal();
        } else {
          return cannot_tell(state.error().text());
        }
      } else if (*state == okx::OrderState::Pending) {
        return cannot_tell(fmt::format("주문 {}이(가) 아직 끝나지 않음", o.cl_ord_id));
      } else {
        filled = broker_.client.fill_amount(o.cl_ord_id);
        if (!filled && *state == okx::OrderState::Filled) filled = o.asked;
        if (!filled && !broker_.client.fill_seen(o.cl_ord_id)) filled = Decimal();
        if (!filled)
          return cannot_tell(fmt::format("주문 {}의 체결 수량을 알 수 없음", o.cl_ord_id));
      }
      o.filled = *filled;
      o.coin_fee = filled->is_zero() ? std::optional<Decimal>(Decimal())
                                     : broker_.client.coin_fee(o.cl_ord_id);
      (void)store_.record_order_end(o.cl_ord_id, std::nullopt, *filled, o.coin_fee, now);
    }
  }
  return std::nullopt;
}

std::expected<RebalanceRunner::TargetList, CoreError> RebalanceRunner::build_targets(
    const ArtifactV1& artifact, UtcTime now) {
  TargetList list;
  std::vector<OrderIntent>& targets = list.targets;
  targets.reserve(artifact.holdings.size());
  for (const auto& h : artifact.holdings) targets.push_back(OrderIntent{h.symbol, h.target_weight});
  auto previous = store_.last_reconciled_targets();
  if (!previous) return std::unexpected(CoreError(std::move(previous.error())));
  // What the last confirmed run left to sell: only symbols of the engine's own runs, as that run
  // recorded them, whatever happened since (a restart, runs aborted). The account's other holdings
  // are never sold, nor one the user bought back after a run sold it.
  auto left = store_.last_reconciled_left_to_sell();
  if (!left) return std::unexpected(CoreError(std::move(left.error())));
  // Of what it left, no more than the quantity it left is the runs' (what the user bought of the
  // symbol since is the user's), when the store says how much.
  auto left_quantities = store_.last_reconciled_left_quantities();
  if (!left_quantities) return std::unexpected(CoreError(std::move(left_quantities.error())));
  std::vector<std::string> left_symbols;
  for (const OrderIntent& t : *left)
    if (!lists(*previous, t.symbol)) left_symbols.push_back(t.symbol);
  for (auto* carried : {&*previous, &*left}) {
    for (auto& p : *carried) {
      // A zero weight tells the adapter to sell the whole holding of that symbol.
      if (!lists(targets, p.symbol)) targets.push_back(OrderIntent{std::move(p.symbol), Decimal()});
    }
  }
  // What the runs aborted since the last confirmed one bought is the engine's as well, confirmed
  // or not: a symbol they still hold some of is carried like the confirmed run's targets. Their
  // order journal tells, whatever the exchange's history still shows or how many other orders
  // it holds: what they bought of each symbol, less the fee taken of the coin, less what they
  // sold. A symbol they bought none of, or sold again, is not carried for them. Only a run written
  // by a program that kept no journal is asked of the exchange, by its client-order-id prefix on
  // the instrument's finished orders.
  auto runs = store_.runs_since_last_reconciled();
  if (!runs) return std::unexpected(CoreError(std::move(runs.error())));
  std::erase_if(*runs, [](const store::RunSinceConfirmed& r) { return !r.aborted; });
  if (auto refusal = complete_order_ends(*runs, now)) {
    list.refusal = std::move(*refusal);
    return list;
  }
  std::map<std::string, Decimal> held;  // by symbol: what the journaled runs left of it
  std::vector<std::string> order;       // symbols in the order the runs first traded them
  std::set<std::pair<std::string, std::string>> asked;  // a run aborted twice is asked once
  std::set<std::string> fee_unknown;  // symbols bought by an order whose coin fee is not known
  for (auto& run : *runs) {
    if (run.journaled) {
      for (const store::RunOrder& o : run.orders) {
        auto [it, fresh] = held.try_emplace(o.symbol, Decimal());
        if (fresh) order.push_back(o.symbol);
        const Decimal filled = o.filled.value_or(Decimal());
        if (o.side == "buy") {
          // What the buy brought in is the fill less the fee taken of the coin.
          Decimal kept = filled;
          if (o.coin_fee) {
            kept = filled.add(*o.coin_fee).value_or(filled);
          } else if (filled > Decimal()) {
            fee_unknown.insert(o.symbol);
          }
          it->second = it->second.add(kept).value_or(it->second);
          continue;
        }
        // Where a buy's fee is not known, a sale of a zero weight that filled whole sold all the
        // run could: what the fee left is no more the runs' than it is anyone's.
        const bool sold_off = std::ranges::any_of(run.targets, [&](const OrderIntent& t) {
          return t.symbol == o.symbol && t.target_weight.is_zero();
        });
        if (sold_off && filled == o.asked && fee_unknown.contains(o.symbol)) {
          it->second = Decimal();
        } else {
          it->second = it->second.sub(filled).value_or(Decimal());
        }
      }
      continue;
    }
    for (auto& t : run.targets) {
      if (!(t.target_weight > Decimal())) continue;
      if (lists(targets, t.symbol) || !asked.emplace(run.artifact_hash, t.symbol).second) continue;
      auto bought = broker_.run_bought(run.artifact_hash, t.symbol);
      const auto* api = bought ? nullptr : bought.error().get<okx::BrokerError::Api>();
      if (api && api->code == kUnknownInstrumentCode) {
        // The exchange no longer knows the instrument: nothing of it can be valued or sold, and
        // waiting for an answer would stop every run for good. It is not carried; a later run
        // asks again should the exchange list it again.
        continue;
      }
      if (!bought) {
        list.refusal = fmt::format(
            "중단된 이전 실행이 {}을(를) 샀는지 거래소에서 확인하지 못해 주문하지 않음 — 잠시 뒤 "
            "다시 시도하세요: {}",
            t.symbol, bought.error().text());
        return list;
      }
      if (*bought) targets.push_back(OrderIntent{std::move(t.symbol), Decimal()});
    }
  }
  // Such a symbol is the runs' only as far as they bought it: a sale takes no more than they hold,
  // and what the user bought of it by hand is left alone.
  for (const std::string& symbol : order) {
    if (held[symbol] > Decimal() && !lists(targets, symbol)) {
      targets.push_back(OrderIntent{symbol, Decimal()});
      list.sale_limits.emplace(symbol, held[symbol]);
    }
  }
  // What the last confirmed run left of a symbol, with what the runs since bought less sold of it.
  for (const std::string& symbol : left_symbols) {
    const auto quantity = left_quantities->find(symbol);
    if (quantity == left_quantities->end()) continue;
    const auto since = held.find(symbol);
    const Decimal limit = since == held.end()
                              ? quantity->second
                              : quantity->second.add(since->second).value_or(quantity->second);
    list.sale_limits.insert_or_assign(symbol, std::max(limit, Decimal()));
  }
  return list;
}

std::expected<CycleOutcome, CoreError> RebalanceRunner::execute_artifact(const VerifiedArtifact& v,
                                                                         UtcTime now) {
  if (!pending_.empty()) {
    if (auto moved = phase_.to_idle(); !moved) return std::unexpected(CoreError(moved.error()));
    return std::unexpected(CoreError::unrecovered_intent());
  }
  const std::string hash = v.artifact_hash;
  awaiting_.erase(hash);  // what an earlier attempt at the artifact waited for is over

  auto built = build_targets(v.artifact, now);
  if (!built) return std::unexpected(std::move(built.error()));
  // Nothing is written and no order placed while the list cannot be told whole.
  if (built->refusal) {
    if (auto moved = phase_.to_idle(); !moved) return std::unexpected(CoreError(moved.error()));
    return CycleOutcome::broker_unavailable(std::move(*built->refusal));
  }
  std::vector<OrderIntent>* targets = &built->targets;
  broker_.client.set_sale_limits(std::move(built->sale_limits));

  // Nothing is written and no order placed when the adapter refuses the list.
  if (auto checked = broker_.precheck(*targets); !checked) {
    if (auto moved = phase_.to_idle(); !moved) return std::unexpected(CoreError(moved.error()));
    return CycleOutcome::broker_unavailable(checked.error().text());
  }

  if (auto moved = phase_.to_execute(); !moved) return std::unexpected(CoreError(moved.error()));

  // The intent is on disk before the first order.
  if (auto appended = store_.append_intent(hash, v.artifact.effective_from, *targets, now);
      !appended) {
    if (auto moved = phase_.to_idle(); !moved) return std::unexpected(CoreError(moved.error()));
    if (const auto* open = appended.error().get_if<store::StoreError::UnreconciledIntent>()) {
      // Another engine on this store (another process) left a run unconfirmed: it blocks new
      // orders here exactly as one of this engine's own.
      auto hashes = store_.unreconciled_hashes();
      pending_ = hashes ? std::move(*hashes) : std::vector<std::string>{open->artifact_hash};
      return std::unexpected(CoreError::unrecovered_intent());
    }
    return std::unexpected(CoreError(std::move(appended.error())));
  }

  // Every attempt at the same artifact sends client order ids of its own.
  auto attempts = store_.intent_attempts(hash);
  if (!attempts) {
    pending_.push_back(hash);  // the INTENT is on disk: it stays unconfirmed until reset
    return std::unexpected(CoreError(std::move(attempts.error())));
  }
  const auto attempt = static_cast<uint32_t>(std::clamp<int64_t>(*attempts, 1, UINT32_MAX));
  std::expected<uint32_t, okx::BrokerError> executed;
  {
    const JournalGuard journaled = attach_journal(now);
    executed = broker_.execute(hash, *targets, attempt);
  }
  if (!executed) {
    okx::BrokerError& e = executed.error();
    const auto* rejected = e.get<okx::BrokerError::AllRejected>();
    if (rejected && !execution_may_have_placed_orders()) {
      const std::string text = rejected->text;
      auto aborted = store_.abort_intent(hash, text, now);
      if (!aborted) {
        // The INTENT is still open on disk; as long as it is, it blocks new orders here exactly
        // as it would for an engine built afresh on this store.
        pending_.push_back(hash);
        return std::unexpected(CoreError(std::move(aborted.error())));
      }
      if (auto moved = phase_.to_idle(); !moved) return std::unexpected(CoreError(moved.error()));
      pending_alarm_ = PendingAlarm{text, AlarmKind::OrdersRejected};
      return CycleOutcome::orders_not_submitted(text);
    }
    if (!rejected && broker_.client.order_requests() == 0) {
      // The run ended before any order request was sent (a failed balance or book read): nothing
      // can be on the exchange, so nothing is left to recover. The intent is aborted and the next
      // cycle tries again.
      const std::string text = e.text();
      auto aborted = store_.abort_intent(hash, text, now);
      if (!aborted) {
        pending_.push_back(hash);
        return std::unexpected(CoreError(std::move(aborted.error())));
      }
      if (auto moved = phase_.to_idle(); !moved) return std::unexpected(CoreError(moved.error()));
      return CycleOutcome::broker_unavailable(text);
    }
    // Some orders may be on the exchange: the intent stays open until its fills are confirmed.
    pending_.push_back(hash);
    if (auto moved = phase_.to_verify(); !moved) return std::unexpected(CoreError(moved.error()));
    if (auto moved = phase_.to_idle(); !moved) return std::unexpected(CoreError(moved.error()));
    if (rejected) return std::unexpected(CoreError::unrecovered_intent());
    return std::unexpected(CoreError(std::move(e)));
  }

  if (auto moved = phase_.to_verify(); !moved) return std::unexpected(CoreError(moved.error()));
  auto first = verify_fills(hash, *targets);
  if (first) {
    // One immediate re-check: the adapter's own polling has already waited for the orders.
    if (auto moved = phase_.to_execute(); !moved) return std::unexpected(CoreError(moved.error()));
    if (auto moved = phase_.to_verify(); !moved) return std::unexpected(CoreError(moved.error()));
    const FillCheck second = check_fills(hash, *targets);
    if (second.mismatch) {
      // Buys that waited for a sale slower than the wait: the sale is named, and the buys follow
      // once it has filled. That is no failure and raises no alarm.
      auto awaited = only_awaiting_sales(hash, *targets, second, true);
      std::string detail = awaited ? awaited_sales_text(*awaited)
                                   : mismatch_text(broker_.client.intents(), *targets, second.fills,
                                                   *first, *second.mismatch);
      if (awaited) {
        awaiting_[hash] = *awaited;
        // Kept beside the run, so that an engine built afresh waits for the same sale.
        (void)store_.set_run_wait(hash, store::RunWait{awaited->sales, awaited->buys});
      } else {
        pending_alarm_ = PendingAlarm{detail, AlarmKind::VerifyMismatch};
      }
      pending_.push_back(hash);
      if (auto moved = phase_.to_idle(); !moved) return std::unexpected(CoreError(moved.error()));
      return CycleOutcome::verify_mismatch(std::move(detail), std::move(awaited));
    }
  }

  if (auto recorded = record_reconciled(v, now); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  // Confirmed; a buy the cash could not pay for in full is named, not passed off as on target,
  // and so is what open orders of the user's held of what the run sold off.
  return executed_outcome(hash);
}

CycleOutcome RebalanceRunner::executed_outcome(const std::string& hash) const {
  const auto& cap = broker_.client.budget_cap();
  return CycleOutcome::executed(hash, broker_.cash_shortfalls(hash), broker_.held_in_orders(hash),
                                broker_.cap_too_small(hash), cap ? cap->text() : std::string());
}

std::optional<std::string> RebalanceRunner::verify_fills(const std::string& run_id,
                                                         std::span<const OrderIntent> targets) {
  return check_fills(run_id, targets).mismatch;
}

RebalanceRunner::FillCheck RebalanceRunner::check_fills(const std::string& run_id,
                                                        std::span<const OrderIntent> targets) {
  auto fills = broker_.read_back_fills(run_id);
  if (!fills) return FillCheck{std::nullopt, fills.error().text()};
  std::optional<std::string> mismatch = compare_fills(targets, *fills);
  return FillCheck{std::move(*fills), std::move(mismatch)};
}

std::optional<okx::AwaitedSales> RebalanceRunner::only_awaiting_sales(
    const std::string& run_id, std::span<const OrderIntent> targets, const FillCheck& check,
    bool sales_unfilled) const {
  if (!check.fills) return std::nullopt;
  auto awaited = broker_.awaited_sales(run_id);
  if (!awaited) return std::nullopt;
  for (const std::string& symbol : unfilled_targets(targets, *check.fills)) {
    const bool buy = std::ranges::find(awaited->buys, symbol) != awaited->buys.end();
    const bool sale = std::ranges::find(awaited->sales, symbol) != awaited->sales.end();
    if (!buy && !(sales_unfilled && sale)) return std::nullopt;
  }
  return awaited;
}

std::expected<bool, CoreError> RebalanceRunner::continue_after_sales(
    const std::string& hash, const std::string& run_id, std::span<const OrderIntent> targets,
    const FillCheck& check, UtcTime now) {
  if (broker_.client.intents_of(run_id) == nullptr) {
    // Executed before a restart: what it waits for is kept in the store, and its orders are read
    // back by their own client order ids.
    return continue_after_sales_from_journal(hash, now);
  }
  // Only buys that wait for sales of the run are open, or those sales themselves.
  auto awaited = only_awaiting_sales(run_id, targets, check, true);
  if (!awaited) {
    forget_wait(hash);
    return false;
  }
  // Nothing of the run may fill beside the buys that follow: the buys are sized on the holdings.
  auto open = broker_.unfinished_orders(run_id);
  if (!open) return false;  // cannot tell now: the run is taken as the last cycle saw it
  if (!*open) {
    forget_wait(hash);
    return false;
  }
  const auto& filled = *check.fills;
  auto has_fill = [&](const std::string& symbol) {
    return std::ranges::any_of(filled, [&](const OrderIntent& f) { return f.symbol == symbol; });
  };
  for (const std::string& sale : awaited->sales) {
    if (has_fill(sale) || std::ranges::find(**open, sale) != (*open)->end()) continue;
    // A sale that ended without its fill (cancelled on the exchange): nothing will pay for the
    // buys, and the run waits for the user.
    forget_wait(hash);
    return false;
  }
  // Every sale the buys waited for has filled (none of them lacks its fill) and nothing is open.
  if (!only_awaiting_sales(run_id, targets, check, false) || !(*open)->empty()) {
    awaiting_[hash] = std::move(*awaited);
    return false;
  }
  auto aborted = store_.abort_intent(hash, kSalesFilledReason, now);
  if (!aborted) return std::unexpected(CoreError(std::move(aborted.error())));
  forget_wait(hash);
  return true;
}

std::expected<bool, CoreError> RebalanceRunner::continue_after_sales_from_journal(
    const std::string& hash, UtcTime now) {
  const auto it = awaiting_.find(hash);
  if (it == awaiting_.end()) return false;
  auto orders = store_.run_orders(hash);
  if (!orders || !*orders) return false;  // cannot tell now: the run is taken as it was
  const okx::AwaitedSales awaited = it->second;
  auto stop_waiting = [&]() -> std::expected<bool, CoreError> {
    forget_wait(hash);
    return false;
  };
  bool open = false;
  for (store::RunOrder& o : **orders) {
    if (!o.filled) {
      auto state =
          broker_.client.order_state_by_client_id(broker_.credentials, o.inst_id, o.cl_ord_id);
      if (!state) {
        const auto* api = state.error().get<okx::BrokerError::Api>();
        if (!api || api->code != okx::kOrderNotFoundCode || broker_.client.fill_seen(o.cl_ord_id))
          return false;        // cannot tell now
        o.filled = Decimal();  // never taken, or cancelled with nothing filled
      } else if (*state == okx::OrderState::Pending) {
        open = true;
        continue;
      } else {
        auto amount = broker_.client.fill_amount(o.cl_ord_id);
        if (!amount && *state == okx::OrderState::Filled) amount = o.asked;
        if (!amount) return false;
        o.filled = *amount;
      }
      o.coin_fee = o.filled->is_zero() ? std::optional<Decimal>(Decimal())
                                       : broker_.client.coin_fee(o.cl_ord_id);
      (void)store_.record_order_end(o.cl_ord_id, std::nullopt, *o.filled, o.coin_fee, now);
    }
    const bool sale =
        o.side == "sell" && std::ranges::find(awaited.sales, o.symbol) != awaited.sales.end();
    // A sale that ended without its whole fill: nothing more will pay for the buys, and the run
    // waits for the user.
    if (sale && *o.filled != o.asked) return stop_waiting();
  }
  if (open) return false;  // still filling: the wait goes on
  auto aborted = store_.abort_intent(hash, kSalesFilledReason, now);
  if (!aborted) return std::unexpected(CoreError(std::move(aborted.error())));
  awaiting_.erase(hash);
  return true;
}

void RebalanceRunner::forget_wait(const std::string& hash) {
  if (awaiting_.erase(hash) > 0) (void)store_.set_run_wait(hash, std::nullopt);
}

std::optional<okx::AwaitedSales> RebalanceRunner::awaiting_sales() const {
  if (pending_.empty()) return std::nullopt;
  okx::AwaitedSales all;
  auto add = [](std::vector<std::string>& to, const std::vector<std::string>& symbols) {
    for (const std::string& s : symbols)
      if (std::ranges::find(to, s) == to.end()) to.push_back(s);
  };
  for (const std::string& hash : pending_) {
    auto it = awaiting_.find(hash);
    if (it == awaiting_.end()) return std::nullopt;
    add(all.sales, it->second.sales);
    add(all.buys, it->second.buys);
  }
  return all;
}

std::expected<void, CoreError> RebalanceRunner::record_reconciled(const VerifiedArtifact& v,
                                                                  UtcTime now) {
  const std::vector<OrderIntent> left = broker_.left_to_sell(v.artifact_hash);
  if (auto marked = store_.mark_reconciled(v.artifact_hash, now, left,
                                           broker_.left_quantities(v.artifact_hash));
      !marked) {
    // Unreconciled on disk means unconfirmed here too: the next cycle settles it (the fills are
    // still in the adapter's memory) before any newer artifact may place orders.
    pending_.push_back(v.artifact_hash);
    return std::unexpected(CoreError(std::move(marked.error())));
  }
  if (auto set = store_.set_anchor(v.artifact.strategy_id, v.artifact_hash); !set) {
    return std::unexpected(CoreError(std::move(set.error())));
  }
  if (auto moved = phase_.to_done(); !moved) return std::unexpected(CoreError(moved.error()));
  if (auto moved = phase_.to_idle(); !moved) return std::unexpected(CoreError(moved.error()));
  return {};
}

}  // namespace morvik::core
