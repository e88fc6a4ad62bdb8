// trigger_manual_run, retry_pending_run and get_app_state.
#include "app/core/run_phase.h"
#include "app/shell/commands/commands.h"
#include "app/shell/engine_assembly.h"
#include "app/shell/scheduler/scheduler_shared.h"
#include "base/log.h"

namespace morvik::shell {

std::string_view held_state_code(SlotUse use) {
  switch (use) {
    case SlotUse::Run:
      return "running";
    case SlotUse::Query:
      return "querying";
    case SlotUse::Other:
      break;
  }
  return "busy";
}

// The outcome of a reset refused while an order of an unconfirmed run may still fill: no run was
// made, and nothing failed.
constexpr std::string_view kOutcomeResetRefused = "reset_refused";

std::expected<RunOutcome, ShellError> run_now(ShellState& state, bool reset) {
  RunReport report;
  std::optional<std::string> rebuild_failed;
  {
    auto slot = state.core->lock();  // waits for an automatic run in progress
    if (!slot) return std::unexpected(slot.error());
    if (!*slot) return std::unexpected(ShellError::unconfigured(std::string(kUnconfiguredRun)));
    if (reset) {
      auto aborted = (*slot)->reset_unconfirmed_runs(state.env.clock->now());
      // The program keeping its rule (an order of the run may still fill): said as it is, no
      // failure and nothing to report. No cycle runs.
      if (!aborted && aborted.error().is<core::CoreError::ResetRefused>()) {
        return RunOutcome{std::string(kOutcomeResetRefused), std::nullopt, aborted.error().text(),
                          std::nullopt, (*slot)->awaiting_sales().transform(awaiting_sale_from)};
      }
      if (!aborted) return std::unexpected(shell_error_from_core(aborted.error()));
    }
    slot->mark_use(SlotUse::Run);
    report = run_and_report(**slot, *state.env.clock, state.report_panic);
    if (report.engine_broken) rebuild_failed = replace_broken_engine(state, *slot);
    // Recorded while the slot is held, so that the last cycle is the run that ended last.
    record_last_cycle(*state.scheduler, kTriggerManual, report.outcome, report.detail,
                      *state.env.clock);
  }
  auto notify = [&](core::NotifyKind kind, const std::string& message) {
    if (!state.notifier) return;
    auto shown = state.notifier->notify(kind, message);
    if (!shown) logger("morvik_shell::commands")->warn("알림 발송 실패: {}", shown.error().text());
  };
  // Manual runs are never held back by the scheduler's repeat filter.
  if (report.notification) notify(report.notification->kind, report.notification->message);
  // Without an engine no run can be made until a later pass assembles one: the user is told why.
  if (rebuild_failed) notify(core::NotifyKind::Alert, *rebuild_failed);
  if (report.outcome == kOutcomeError) {
    return std::unexpected(ShellError::core(report.detail.value_or("")));
  }
  return RunOutcome{std::string(report.outcome), std::move(report.artifact_hash),
                    std::move(report.detail), report.alarm.transform(alarm_from_pending),
                    report.awaiting.transform(awaiting_sale_from)};
}

std::expected<AppState, ShellError> get_app_state(ShellState& state) {
  AppState out;
  out.auto_rebalance = state.scheduler->auto_rebalance.load();
  out.budget_cap_usdt = load_budget_cap(*state.scheduler);
  if (auto last = last_cycle_snapshot(*state.scheduler)) {
    out.last_cycle = CycleLog{last->at, std::string(last->trigger), std::string(last->outcome),
                              std::move(last->detail)};
  }

  // One try, never a wait: a held slot means a run, a query or another command is using the
  // engine, and the state names which ("running" only for a run). Held while empty (a pass or a
  // command looking into it, a set-up under way), it has no engine to run: the application is not
  // configured for being busy.
  auto tried = state.core->try_lock();
  if (!tried) return std::unexpected(tried.error());
  if (!*tried) {
    out.configured = state.core->holds_engine();
    out.state = out.configured ? std::string(held_state_code(state.core->use())) : "unconfigured";
    return out;
  }
  CoreState::Guard& slot = **tried;
  if (!slot) {
    out.configured = false;
    out.state = "unconfigured";
    return out;
  }
  out.configured = true;
  out.state = std::string(core::phase_code(slot->phase()));
  out.recovery_pending = slot->pending().size();
  if (auto alarm = slot->take_pending_alarm()) out.alarm = alarm_from_pending(*alarm);
  out.awaiting_sale = slot->awaiting_sales().transform(awaiting_sale_from);
  return out;
}

}  // namespace morvik::shell
