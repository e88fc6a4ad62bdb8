#include "app/core/runner.h"

#include <algorithm>
#include <utility>

#include "app/core/fill_comparison.h"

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
  return RebalanceRunner(std::move(broker), std::move(signal), std::move(*store), server_key,
                         std::move(*pending));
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
    if (verify_fills(*run_id, *targets)) continue;
    if (!positions_match_targets(*positions, *targets, broker_.client.instruments())) continue;
    // What the run left to sell is known only from the adapter's memory of it; without that,
    // nothing is carried.
    if (!store_.mark_reconciled(hash, now, broker_.left_to_sell(hash))) return std::nullopt;
    std::erase(pending_, hash);
    summary.reconciled.push_back(hash);
  }
  summary.still_pending = pending_;
  return summary;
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
    return finish(CycleOutcome::already_executed(std::move(a->artifact_hash)));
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

std::expected<uint64_t, CoreError> RebalanceRunner::reset_unconfirmed_runs(UtcTime now) {
  // Only runs this engine has taken as pending and that are still unconfirmed now: one that another
  // engine has confirmed or aborted since is not this reset's to abort, nor is one this engine
  // has not seen (another process may be placing its orders right now).
  reread_pending(false);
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
