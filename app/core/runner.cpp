#include "app/core/runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <utility>

#include "app/core/fill_comparison.h"
#include "brokers/okx/orders.h"
#include "brokers/okx/symbols.h"

namespace morvik::core {

namespace okx = brokers::okx;

RebalanceRunner::RebalanceRunner(okx::OkxBroker broker, SignalClient signal, store::Store store,
                                 const Ed25519PublicKey& server_key,
                                 std::vector<std::string> pending)
    : broker_(std::move(broker)),
      signal_(std::move(signal)),
      pending_(std::move(pending)),
      store_(std::move(store)),
      server_key_(server_key) {}

std::expected<RebalanceRunner, CoreError> RebalanceRunner::create(
    const std::filesystem::path& db_path, okx::OkxBroker broker, SignalClient signal,
    const Ed25519PublicKey& server_key, const AccountMasked& account) {
  auto store = store::Store::open_for_account(db_path, account);
  if (!store) return std::unexpected(CoreError(std::move(store.error())));
  auto pending = store->unreconciled_hashes();
  if (!pending) return std::unexpected(CoreError(std::move(pending.error())));
  // What the unconfirmed runs wait for outlives the engine: a sale still filling across a
  // restart stays a wait.
  std::map<std::string, okx::AwaitedSales> awaiting;
  for (const std::string& hash : *pending) {
    auto wait = store->run_wait(hash);
    if (!wait) return std::unexpected(CoreError(std::move(wait.error())));
    if (*wait) awaiting.insert_or_assign(hash, okx::AwaitedSales{(*wait)->sales, (*wait)->buys});
  }
  RebalanceRunner runner(std::move(broker), std::move(signal), std::move(*store), server_key,
                         std::move(*pending));
  runner.awaiting_ = std::move(awaiting);
  return runner;
}

std::optional<PendingAlarm> RebalanceRunner::take_pending_alarm() {
  return std::exchange(pending_alarm_, std::nullopt);
}

void RebalanceRunner::return_to_idle() {
  if (phase_ != RunPhase::Idle) (void)phase_.to_idle();
}

ArtifactCheckContext RebalanceRunner::unchained_check(const Ed25519Signature& sig,
                                                      Date today) const {
  return ArtifactCheckContext{server_key_, sig, std::nullopt, today};
}

void RebalanceRunner::reread_pending(bool take_others) {
  auto stored = store_.unreconciled_hashes();
  if (!stored) return;
  std::vector<std::string> kept;
  for (const std::string& hash : pending_) {
    auto found = std::find(stored->begin(), stored->end(), hash);
    if (found == stored->end()) continue;
    // One entry of the list per unconfirmed INTENT row of the hash.
    kept.push_back(std::move(*found));
    stored->erase(found);
  }
  if (take_others) {
    for (std::string& hash : *stored) kept.push_back(std::move(hash));
  }
  pending_ = std::move(kept);
}

std::optional<ReconcileSummary> RebalanceRunner::settle_pending(UtcTime now) {
  // Another engine on the same file may have confirmed or aborted a run since this one learnt of
  // it: only what is still unconfirmed is settled here. Runs left open by another engine block
  // new orders here as this engine's own do.
  reread_pending(true);
  ReconcileSummary summary;
  if (pending_.empty()) return summary;
  auto positions = broker_.positions();
  if (!positions) return std::nullopt;
  const std::vector<std::string> hashes = pending_;
  for (const std::string& hash : hashes) {
    auto targets = store_.intent_targets(hash);
    if (!targets) return std::nullopt;
    auto run_id = parse_prev_artifact_hash(hash);
    if (!run_id) return std::nullopt;
    const FillCheck check = check_fills(*run_id, *targets);
    if (check.mismatch) {
      // Buys that waited for sales of the run are made once the sales have filled.
      auto continued = continue_after_sales(hash, *run_id, *targets, check, now);
      if (!continued) return std::nullopt;
      if (*continued) std::erase(pending_, hash);
      continue;
    }
    awaiting_.erase(hash);  // every order filled: nothing is waited for
    // A target the run placed no order for, for a reason it recorded (below the minimum order
    // size, short of cash), was done as far as the run could go: its verification counts it so,
    // and so does this step; the run names it instead of waiting for a holding that no order
    // will bring.
    std::vector<OrderIntent> to_hold;
    std::vector<std::string> not_ordered;
    const auto* records = broker_.client.intents_of(*run_id);
    for (const OrderIntent& t : *targets) {
      // A sale of only the runs' part leaves the user's beside it: the fills told it is done.
      if (records != nullptr) {
        if (auto r = records->find(t.symbol); r != records->end() && r->second.runs_part_only)
          continue;
      }
      if (auto reason = not_ordered_reason(hash, t, *positions)) {
        not_ordered.push_back(fmt::format("{}({})", t.symbol, *reason));
      } else {
        to_hold.push_back(t);
      }
    }
    if (!positions_match_targets(*positions, to_hold, broker_.client.instruments())) continue;
    // What the run left to sell is known only from the adapter's memory of it; without that,
    // nothing is carried.
    if (!store_.mark_reconciled(hash, now, broker_.left_to_sell(hash),
                                broker_.left_quantities(hash)))
      return std::nullopt;
    std::erase(pending_, hash);
    summary.reconciled.push_back(hash);
    if (!not_ordered.empty()) {
      summary.notes.emplace_back(
          hash, fmt::format("{}{}", kSettledNotOrderedDetail, fmt::join(not_ordered, ", ")));
    }
  }
  summary.still_pending = pending_;
  return summary;
}

std::optional<std::string_view> RebalanceRunner::not_ordered_reason(
    const std::string& run_id, const OrderIntent& target,
    std::span<const okx::BrokerPosition> positions) const {
  using Kind = okx::IntentOutcome::Kind;
  if (!(target.target_weight > Decimal())) return std::nullopt;
  const auto* records = broker_.client.intents_of(run_id);
  if (records == nullptr) return std::nullopt;
  const auto it = records->find(target.symbol);
  if (it == records->end() || it->second.client_order_id) return std::nullopt;
  for (const auto& p : positions)
    if (!p.is_cash && p.symbol == target.symbol && p.quantity > Decimal()) return std::nullopt;
  if (it->second.outcome.is(Kind::NoOrder)) return kBelowMinimumReason;
  if (it->second.outcome.is(Kind::CashLimited)) return kShortOfCashReason;
  return std::nullopt;
}

std::expected<CycleReport, CoreError> RebalanceRunner::run_cycle(UtcTime now) {
  std::optional<ReconcileSummary> summary;
  if (!pending_.empty()) summary = settle_pending(now);

  if (auto moved = phase_.to_poll(); !moved) return std::unexpected(CoreError(moved.error()));

  // No artifact is fetched and no order placed while an unconfirmed run remains.
  if (!pending_.empty()) {
    if (auto moved = phase_.to_idle(); !moved) return std::unexpected(CoreError(moved.error()));
    return std::unexpected(CoreError::unrecovered_intent());
  }

  auto decision = check_latest_artifact(now);
  if (!decision) {
    return_to_idle();
    return std::unexpected(std::move(decision.error()));
  }

  auto finish = [&](CycleOutcome outcome) -> std::expected<CycleReport, CoreError> {
    if (auto moved = phase_.to_idle(); !moved) return std::unexpected(CoreError(moved.error()));
    return CycleReport{std::move(summary), std::move(outcome)};
  };

  ArtifactDecision::Value& d = decision->value;
  if (std::holds_alternative<ArtifactDecision::NoArtifact>(d)) return finish(CycleOutcome::idle());
  if (auto* s = std::get_if<ArtifactDecision::SourceError>(&d)) {
    return finish(CycleOutcome::source_unavailable(std::move(s->error)));
  }
  if (auto* a = std::get_if<ArtifactDecision::AlreadyExecuted>(&d)) {
    // A run confirmed just now says what it left short, as its own verification would have had it
    // confirmed the run at once: the buys the cash or the operating limit cut, what the limit
    // could not buy at all.
    if (summary &&
        std::ranges::find(summary->reconciled, a->artifact_hash) != summary->reconciled.end()) {
      CycleOutcome confirmed = executed_outcome(a->artifact_hash);
      const auto& e = std::get<CycleOutcome::Executed>(confirmed.value);
      if (!e.shortfalls.empty() || !e.cap_too_small.empty()) return finish(std::move(confirmed));
    }
    // A run settled just now says what it did not order, as its own verification would have.
    std::optional<std::string> detail;
    if (summary) {
      for (const auto& [settled, note] : summary->notes)
        if (settled == a->artifact_hash) detail = note;
    }
    return finish(CycleOutcome::already_executed(std::move(a->artifact_hash), std::move(detail)));
  }
  if (auto* inv = std::get_if<ArtifactDecision::Invalid>(&d)) {
    // An artifact that is not yet effective is waited for, without an alarm.
    if (inv->error.kind == ArtifactError::Kind::NotYetEffective) {
      return finish(CycleOutcome::idle());
    }
    pending_alarm_ = PendingAlarm{inv->error.text(), AlarmKind::ArtifactInvalid};
    return finish(CycleOutcome::artifact_invalid(std::move(inv->error)));
  }
  auto& exec = std::get<ArtifactDecision::Execute>(d);
  auto outcome = execute_artifact(exec.artifact, now);
  if (!outcome) {
    return_to_idle();
    return std::unexpected(std::move(outcome.error()));
  }
  return CycleReport{std::move(summary), std::move(*outcome)};
}

std::expected<ArtifactDecision, CoreError> RebalanceRunner::check_latest_artifact(UtcTime now) {
  auto fetched = signal_.fetch_artifact_payload();
  if (!fetched) return ArtifactDecision{ArtifactDecision::SourceError{std::move(fetched.error())}};
  if (!fetched->has_value()) return ArtifactDecision{ArtifactDecision::NoArtifact{}};
  const SignedPayload& signed_payload = **fetched;
  const std::string& payload = signed_payload.payload;
  const Date today = utc_date(now);

  std::string hash = compute_artifact_hash(payload);
  auto has = store_.has_intent(hash);
  if (!has) return std::unexpected(CoreError(std::move(has.error())));
  if (*has) {
    // A database with only the single anchor moves it to the strategy that owns it, once.
    auto legacy = store_.legacy_anchor_if_unmigrated();
    if (!legacy) return std::unexpected(CoreError(std::move(legacy.error())));
    if (*legacy && **legacy == hash) {
      auto v = verify_artifact(payload, unchained_check(signed_payload.signature, today));
      if (v) {
        if (auto set = store_.set_anchor(v->artifact.strategy_id, hash); !set) {
          return std::unexpected(CoreError(std::move(set.error())));
        }
      }
    }
    return ArtifactDecision{ArtifactDecision::AlreadyExecuted{std::move(hash)}};
  }

  // Every check but the chain: the strategy whose anchor applies is known only from the artifact.
  auto first = verify_artifact(payload, unchained_check(signed_payload.signature, today));
  if (!first) return ArtifactDecision{ArtifactDecision::Invalid{std::move(first.error())}};
  const Date effective_from = first->artifact.effective_from;

  auto last = store_.last_reconciled_effective_from();
  if (!last) return std::unexpected(CoreError(std::move(last.error())));
  if (*last && effective_from < **last) {
    return ArtifactDecision{
        ArtifactDecision::Invalid{ArtifactError::rollback(effective_from, **last)}};
  }

  auto anchor = store_.strategy_anchor(first->artifact.strategy_id);
  if (!anchor) return std::unexpected(CoreError(std::move(anchor.error())));
  if (*anchor) {
    auto form = parse_prev_artifact_hash(**anchor);
    if (!form) return std::unexpected(CoreError(std::move(form.error())));
  }

  // Every other check has passed and none of them depends on the anchor.
  auto chained = check_chain(first->artifact.prev_artifact_hash, *anchor);
  if (chained) return ArtifactDecision{ArtifactDecision::Execute{std::move(*first)}};
  if (chained.error().kind == ArtifactError::Kind::ChainMismatch) {
    return resolve_chain_mismatch(std::move(*first), *last, std::move(chained.error()));
  }
  return ArtifactDecision{ArtifactDecision::Invalid{std::move(chained.error())}};
}

ArtifactDecision RebalanceRunner::resolve_chain_mismatch(VerifiedArtifact unchained,
                                                         std::optional<Date> last_effective_from,
                                                         ArtifactError mismatch) {
  if (last_effective_from && unchained.artifact.effective_from > *last_effective_from) {
    return ArtifactDecision{ArtifactDecision::Execute{std::move(unchained)}};
  }
  return ArtifactDecision{ArtifactDecision::Invalid{std::move(mismatch)}};
}

std::expected<void, CoreError> RebalanceRunner::refuse_reset_beside_open_orders() {
  auto cannot_tell = [](const okx::BrokerError& e) {
    return CoreError::ResetRefused{fmt::format(
        "거래소에서 주문 상태를 확인하지 못해 미확인 실행을 초기화하지 않음 — 잠시 뒤 다시 "
        "시도하세요: {}",
        e.text())};
  };
  std::vector<std::string> open;    // symbols with an order of a run that may still fill
  std::vector<std::string> unread;  // symbols whose open orders could not be read to the end
  auto note = [](std::vector<std::string>& symbols, const std::string& symbol) {
    if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end())
      symbols.push_back(symbol);
  };
  // The open orders by instrument, each read once, when a run needs it.
  std::map<std::string, okx::PendingOrders, std::less<>> listed;
  for (const std::string& hash : pending_) {
    // The run this adapter executed: its own orders, read back to a final state.
    auto known = broker_.unfinished_orders(hash);
    if (!known) return std::unexpected(cannot_tell(known.error()));
    if (*known) {
      for (const std::string& symbol : **known) note(open, symbol);
      continue;
    }
    // A run of another engine or before a restart: nothing is known of its orders but its
    // symbols and that each of them carries the run's client-order-id prefix. An open order
    // without it (the user's own, another tool's) is not the run's and never holds it back.
    auto targets = store_.intent_targets(hash);
    if (!targets) return std::unexpected(CoreError(std::move(targets.error())));
    const std::string prefix = okx::client_order_id_prefix(hash);
    for (const OrderIntent& t : *targets) {
      const std::string inst_id = okx::stock_token_inst_id(t.symbol);
      auto it = listed.find(inst_id);
      if (it == listed.end()) {
        auto read = broker_.client.pending_orders(broker_.credentials, inst_id);
        if (!read) return std::unexpected(cannot_tell(read.error()));
        it = listed.emplace(inst_id, std::move(*read)).first;
      }
      const auto& orders = it->second.orders;
      if (std::any_of(orders.begin(), orders.end(), [&](const okx::PendingOrder& o) {
            return o.cl_ord_id.starts_with(prefix);
          })) {
        note(open, t.symbol);
      } else if (!it->second.complete) {
        note(unread, t.symbol);
      }
    }
  }
  if (!open.empty()) {
    return std::unexpected(CoreError::ResetRefused{fmt::format(
        "거래소에 아직 끝나지 않은 주문이 있어 미확인 실행을 초기화하지 않음({}) — 주문이 "
        "체결될 때까지 기다리거나 OKX에서 그 주문을 취소한 뒤 다시 시도하세요",
        fmt::join(open, ", "))});
  }
  if (!unread.empty()) {
    constexpr size_t kMostRead = okx::kPendingOrdersMaxPages * okx::kPendingOrdersPageLimit;
    return std::unexpected(CoreError::ResetRefused{fmt::format(
        "OKX에 {}의 미체결 주문이 {}건을 넘어 이 실행의 주문이 남아 있는지 확인하지 못해 미확인 "
        "실행을 초기화하지 않음 — OKX에서 그 종목의 미체결 주문을 {}건 아래로 줄인 뒤 다시 "
        "시도하세요",
        fmt::join(unread, ", "), kMostRead, kMostRead)});
  }
  return {};
}

std::expected<uint64_t, CoreError> RebalanceRunner::reset_unconfirmed_runs(UtcTime now) {
  // Only runs this engine has taken as pending and that are still unconfirmed now: one that another
  // engine has confirmed or aborted since is not this reset's to abort, nor is one this engine
  // has not seen (another process may be placing its orders right now).
  reread_pending(false);
  // The retry buys only what is missing against the holdings: an order of an aborted run that is
  // still open would fill beside the retry's own. No run is aborted while one may be.
  if (auto clear = refuse_reset_beside_open_orders(); !clear) return std::unexpected(clear.error());
  std::vector<std::string> taken = std::exchange(pending_, {});
  uint64_t count = 0;
  for (size_t i = 0; i < taken.size(); ++i) {
    auto aborted = store_.abort_intent(taken[i], kResetReason, now);
    if (!aborted) {
      // The runs not aborted are still open in the store: they stay unconfirmed here too, so no
      // newer artifact can run while one of them may still hold orders.
      pending_.assign(taken.begin() + static_cast<std::ptrdiff_t>(i), taken.end());
      return std::unexpected(CoreError(std::move(aborted.error())));
    }
    if (*aborted) ++count;
  }
  return count;
}

std::expected<PortfolioSnapshot, CoreError> RebalanceRunner::query_portfolio() {
  auto accounts = store_.list_accounts();
  if (!accounts) return std::unexpected(CoreError(std::move(accounts.error())));
  if (accounts->empty()) return std::unexpected(CoreError::no_verified_account());
  auto positions = broker_.positions();
  if (!positions) return std::unexpected(CoreError(std::move(positions.error())));
  auto equity = broker_.total_equity();
  if (!equity) return std::unexpected(CoreError(std::move(equity.error())));
  const AccountMasked& first = accounts->front();
  return PortfolioSnapshot{first.account_id, first.broker, first.masked_label,
                           std::move(*positions), std::move(*equity)};
}

}  // namespace morvik::core
