#pragma once
// The run engine of one configured exchange account (`RebalanceRunner`): it owns the exchange
// adapter, the signal-server client, the account's store, the artifact verification key, the
// list of unconfirmed runs, the pending alarm and the run phase. One `run_cycle` is one
// rebalancing cycle, from settling earlier runs through the artifact check to the execution and
// reconciliation of a new artifact.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/artifact.h"
#include "app/core/core_error.h"
#include "app/core/run_outcome.h"
#include "app/core/run_phase.h"
#include "app/core/signal_client.h"
#include "app/core/store/store.h"
#include "base/time.h"
#include "brokers/okx/client.h"

namespace morvik::core {

using store::AccountMasked;
using store::OrderIntent;

// The result of settling the unconfirmed runs at the start of a cycle.
struct ReconcileSummary {
  std::vector<std::string> reconciled;     // hashes settled in this cycle, in settling order
  std::vector<std::string> still_pending;  // the pending list after the step
  // Of each run settled with targets it placed no order for (below the minimum order size, short
  // of cash): its hash, and kSettledNotOrderedDetail with those targets and their reasons.
  std::vector<std::pair<std::string, std::string>> notes;
};

// The result of a cycle that did not fail.
struct CycleReport {
  std::optional<ReconcileSummary> reconciled;  // absent: nothing pending, or the step ended early
  CycleOutcome outcome;
};

// What the artifact check decided.
struct ArtifactDecision {
  struct Execute {
    VerifiedArtifact artifact;
  };
  struct AlreadyExecuted {
    std::string artifact_hash;
  };
  struct NoArtifact {};
  struct SourceError {
    SignalError error;
  };
  struct Invalid {
    ArtifactError error;
  };
  using Value = std::variant<Execute, AlreadyExecuted, NoArtifact, SourceError, Invalid>;
  Value value;
};

// The portfolio query's answer.
struct PortfolioSnapshot {
  std::string account_id;
  std::string broker;
  std::string masked_label;
  std::vector<brokers::okx::BrokerPosition> positions;
  brokers::okx::TotalEquity total_equity;
};

// The text with which the user's reset aborts every unconfirmed run.
inline constexpr std::string_view kResetReason = "사용자 요청 — 미확인 실행 초기화 후 재시도";

// The text with which the settling step aborts a run whose buys waited for its sales, once those
// have filled, so that the same cycle executes the artifact again with what they brought in.
inline constexpr std::string_view kSalesFilledReason =
    "매도 체결 확인 — 그 대금으로 살 매수를 이어서 실행";

// The sentence of a run confirmed by the settling step with targets it placed no order for,
// followed by each of them as "{symbol}({reason})", joined with ", ".
inline constexpr std::string_view kSettledNotOrderedDetail =
    "미확인 실행을 체결 확인으로 마쳤습니다. 주문하지 않은 종목: ";
inline constexpr std::string_view kBelowMinimumReason = "최소 주문량 미만";
inline constexpr std::string_view kShortOfCashReason = "현금 부족";

// Owned by the shell's runner slot and used only with its mutex held; moved, never shared. It
// starts no threads; every exchange, signal-server and store call blocks the calling thread.
class RebalanceRunner {
 public:
  // Opens the account's own store beside `db_path` and loads the unconfirmed runs. The broker,
  // the client and the key are moved in; on failure they are dropped.
  static std::expected<RebalanceRunner, CoreError> create(const std::filesystem::path& db_path,
                                                          brokers::okx::OkxBroker broker,
                                                          SignalClient signal,
                                                          const Ed25519PublicKey& server_key,
                                                          const AccountMasked& account);

  RebalanceRunner(RebalanceRunner&&) noexcept = default;
  RebalanceRunner& operator=(RebalanceRunner&&) noexcept = default;

  // One cycle at `now`, the current UTC time taken once by the caller: every row the cycle writes
  // carries it, and its UTC date is "today" for the artifact's date checks. A cycle that starts at
  // Idle leaves the phase at Idle, whatever the result.
  std::expected<CycleReport, CoreError> run_cycle(UtcTime now);

  // Aborts every pending run that is still unconfirmed in the store (a run another engine on the
  // same file has confirmed or aborted since is left alone); the number of INTENT rows aborted.
  // When the store fails part way, the runs not yet aborted stay in the pending list. Refuses
  // (ResetRefused), aborting nothing, while an order of one of those runs may still fill: the
  // orders this adapter placed are read back to a final state (one the exchange no longer knows
  // by its id has ended unfilled), and for a run it knows nothing of (after a restart) the open
  // spot orders of each of the run's instruments are read, page after page, and none may carry
  // the run's client-order-id prefix; orders without it (the user's own) never hold it back. An
  // order or a list of open orders that cannot be read, or not to its end, refuses the reset too.
  std::expected<uint64_t, CoreError> reset_unconfirmed_runs(UtcTime now);

  // The first verified account of the store with the exchange's positions and total equity.
  std::expected<PortfolioSnapshot, CoreError> query_portfolio();

  // What the shell reads and changes, always under the runner-slot mutex.
  RunPhase phase() const { return phase_; }
  const std::vector<std::string>& pending() const { return pending_; }
  const std::optional<PendingAlarm>& pending_alarm() const { return pending_alarm_; }
  // Takes the alarm, leaving none.
  std::optional<PendingAlarm> take_pending_alarm();
  // The sales the unconfirmed runs wait for and the buys those sales will pay for, when every
  // pending run is one whose only open part is such buys and its sales were still open (or filled)
  // as the last cycle saw them: the run goes on by itself, no reset is needed. nullopt otherwise:
  // nothing pending, another part of a run off, a sale that ended unfilled, or a run this engine
  // did not execute (after a restart).
  std::optional<brokers::okx::AwaitedSales> awaiting_sales() const;
  SignalClient& signal() { return signal_; }
  brokers::okx::OkxBroker& broker() { return broker_; }
  // The operating limit of the next executions (none: the whole account).
  void set_budget_cap(std::optional<brokers::okx::BudgetCap> cap) {
    broker_.client.set_budget_cap(std::move(cap));
  }
  store::Store& store() { return store_; }

 private:
  RebalanceRunner(brokers::okx::OkxBroker broker, SignalClient signal, store::Store store,
                  const Ed25519PublicKey& server_key, std::vector<std::string> pending);

  // --- Steps of a cycle ---

  // Fetches the latest artifact of the selected strategy and decides what to do with it.
  std::expected<ArtifactDecision, CoreError> check_latest_artifact(UtcTime now);
  // A chain break is accepted only for an artifact newer than every confirmed run: `unchained`
  // passed every check but the chain, `last_effective_from` is that of the last confirmed run.
  static ArtifactDecision resolve_chain_mismatch(VerifiedArtifact unchained,
                                                 std::optional<Date> last_effective_from,
                                                 ArtifactError mismatch);
  // Targets, pre-check, INTENT, orders, verification with one re-check, RECONCILED and anchors.
  // Called in the phase Poll.
  std::expected<CycleOutcome, CoreError> execute_artifact(const VerifiedArtifact& v, UtcTime now);
  // nullopt when the fills of the run match the targets, else the mismatch text.
  std::optional<std::string> verify_fills(const std::string& run_id,
                                          std::span<const OrderIntent> targets);
  // The same, with the fills read back (absent when they could not be read).
  struct FillCheck {
    std::optional<std::vector<OrderIntent>> fills;
    std::optional<std::string> mismatch;
  };
  FillCheck check_fills(const std::string& run_id, std::span<const OrderIntent> targets);
  // Of a run whose fills do not match: the buys that waited for sales of the run and those sales,
  // when nothing else of the run is off (every target without its fill is such a buy, or, with
  // `sales_unfilled`, one of those sales); nullopt otherwise.
  std::optional<brokers::okx::AwaitedSales> only_awaiting_sales(
      const std::string& run_id, std::span<const OrderIntent> targets, const FillCheck& check,
      bool sales_unfilled) const;
  // The settling step for a run whose only open part is buys that waited for its sales: once
  // every one of those sales has filled and no order of the run may still fill, its INTENT is
  // aborted, so that this cycle executes the artifact again and buys with what the sales brought
  // in (sized on the holdings then, as a retry is). True when it was aborted.
  std::expected<bool, CoreError> continue_after_sales(const std::string& hash,
                                                      const std::string& run_id,
                                                      std::span<const OrderIntent> targets,
                                                      const FillCheck& check, UtcTime now);
  // continue_after_sales for a run this adapter does not remember (executed before a restart),
  // from what the store keeps: the sales it waits for and its orders, read back by their client
  // order ids.
  std::expected<bool, CoreError> continue_after_sales_from_journal(const std::string& hash,
                                                                   UtcTime now);
  // The outcome of the confirmed run `hash` as the adapter remembers it: what the cash or the
  // operating limit left short, what the user's own orders held, what the limit could not buy.
  CycleOutcome executed_outcome(const std::string& hash) const;
  // The run `hash` waits for nothing any more, here and in the store.
  void forget_wait(const std::string& hash);
  // The RECONCILED row, the chain anchors, then Done and Idle.
  std::expected<void, CoreError> record_reconciled(const VerifiedArtifact& v, UtcTime now);
  // The run's target list: the artifact's holdings, then a zero weight for every positive target
  // of the last confirmed run that the artifact no longer lists, then for every symbol that run
  // left to sell (as its RECONCILED row tells) that the list does not hold yet, then for every
  // symbol the runs aborted since then still hold some of, as their order journal tells (what
  // they bought less what they sold; for a run written by a program that kept no journal, a
  // positive target the run bought some of, as the exchange's order history tells) and the list
  // does not hold yet. `refusal` is the sentence when that cannot be told: the run places no
  // order.
  struct TargetList {
    std::vector<OrderIntent> targets;
    std::optional<std::string> refusal;
    // Of the zero weights carried only for stopped runs: what those runs hold of each.
    std::map<std::string, Decimal> sale_limits;
  };
  std::expected<TargetList, CoreError> build_targets(const ArtifactV1& artifact, UtcTime now);

  // Brings the pending list in line with the store's unconfirmed runs, which another engine on
  // the same file may have confirmed or aborted: those of the list that are still unconfirmed
  // keep their order; with `take_others`, the store's others follow in its order. A store that
  // cannot be read leaves the list as it is.
  void reread_pending(bool take_others);

  // Why the run `run_id`, as this adapter remembers it, placed no order for `target`, a positive
  // weight of which nothing is held: below the minimum order size, or short of cash; nullopt for
  // any other target, or a run the adapter does not remember.
  std::optional<std::string_view> not_ordered_reason(
      const std::string& run_id, const OrderIntent& target,
      std::span<const brokers::okx::BrokerPosition> positions) const;
  // The settling step; nullopt when nothing was pending or the step ended early.
  std::optional<ReconcileSummary> settle_pending(UtcTime now);
  // True when the adapter's memory of the last execution holds an order that may have reached
  // the exchange (an accepted order, or one whose reply was lost).
  bool execution_may_have_placed_orders() const;
  // The reset's check: nothing when no order of a pending run may still fill.
  std::expected<void, CoreError> refuse_reset_beside_open_orders();
  // Back to Idle when not there already (a failed step's clean-up).
  void return_to_idle();
  // The artifact check without a chain anchor: the chain is checked apart (check_chain).
  ArtifactCheckContext unchained_check(const Ed25519Signature& sig, Date today) const;

  // The adapter's order journal, kept in the engine's store: set on the adapter for the length
  // of one execution (the engine may be moved between calls).
  class StoreJournal final : public brokers::okx::OrderJournal {
   public:
    store::Store* store = nullptr;
    UtcTime now{};
    std::expected<void, std::string> sending(const Order& order) override;
    void ended(std::string_view client_order_id, std::optional<std::string_view> ord_id,
               const Decimal& filled, const std::optional<Decimal>& coin_fee) override;
  };
  // The journal on the adapter, at `now`, until the returned guard is dropped.
  struct JournalGuard {
    brokers::okx::OkxClient* client;
    ~JournalGuard() { client->set_order_journal(nullptr); }
  };
  [[nodiscard]] JournalGuard attach_journal(UtcTime now);

  // The end of every journaled order of the runs given that has none yet, read back by its client
  // order id (and recorded): nullopt when each is known now, else the sentence why the run
  // cannot tell what an earlier run bought.
  std::optional<std::string> complete_order_ends(std::vector<store::RunSinceConfirmed>& runs,
                                                 UtcTime now);

  brokers::okx::OkxBroker broker_;
  StoreJournal journal_;
  SignalClient signal_;
  std::vector<std::string> pending_;
  std::optional<PendingAlarm> pending_alarm_;
  // By pending hash: the runs that wait for sales of their own, as the last cycle saw them.
  std::map<std::string, brokers::okx::AwaitedSales> awaiting_;
  store::Store store_;
  Ed25519PublicKey server_key_;
  RunPhase phase_;
};

}  // namespace morvik::core
