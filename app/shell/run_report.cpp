/*
 * Turns one engine cycle into a finished report in two stages. The cycle runs under a panic guard
 * and fills in the outcome, detail and mapped kind; the code after the guard overwrites these if
 * an exception escaped, then collects the alarm and awaited sales. The notification is derived
 * last, from the completed report.
 */
#include "app/shell/run_report.h"

#include <fmt/format.h>

#include "base/panic_guard.h"

namespace morvik::shell {

namespace {

// The notification: the alarm's message when one was taken, the detail for an engine error,
// else the mapped kind with the detail.
std::optional<RunNotification> notification_for(const RunReport& r, bool engine_error,
                                                std::optional<core::NotifyKind> mapped) {
  if (r.alarm) return RunNotification{core::NotifyKind::Alert, r.alarm->message};
  if (engine_error) return RunNotification{core::NotifyKind::Alert, r.detail.value_or("")};
  if (mapped) return RunNotification{*mapped, r.detail.value_or("")};
  // Reached, for example, when a run is only waiting for its sales: the detail is set, yet nothing
  // is shown.
  return std::nullopt;
}

}  // namespace

RunReport run_and_report(core::RebalanceRunner& engine, Clock& clock,
                         const PanicReporter& on_panic) {
  RunReport report;
  std::optional<core::NotifyKind> mapped;
  bool engine_error = false;
  const std::optional<std::string> what = guard_panic(
      [&] {
        auto cycle = engine.run_cycle(clock.now());
        if (cycle) {
          core::OutcomeReport m = core::map_run_outcome(std::move(cycle->outcome));
          report.outcome = m.code;
          report.artifact_hash = std::move(m.artifact_hash);
          report.detail = std::move(m.detail);
          mapped = m.notify_kind;
        } else if (cycle.error().is<core::CoreError::UnrecoveredIntent>()) {
          // Both branches below share this code; only engine_error separates a silent wait from an
          // alert.
          report.outcome = kOutcomeRecoveryRequired;
          if (auto awaiting = engine.awaiting_sales()) {
            // Stopped only while a sale of the run is still filling: no reset, nothing to alert.
            report.detail = core::awaited_sales_text(*awaiting);
          } else {
            engine_error = true;
            report.detail = std::string(kRecoveryRequiredDetail);
          }
        } else {
          engine_error = true;
          report.outcome = kOutcomeError;
          report.detail = cycle.error().text();
        }
      },
      "morvik_shell", "리밸런싱 실행 중 예외", on_panic);
  if (what) {
    engine_error = true;
    report.engine_broken = true;
    report.outcome = kOutcomeError;
    // The lambda writes straight into the report, so a hash stored before the throw would
    // otherwise survive.
    report.artifact_hash.reset();
    report.detail = fmt::format("예기치 못한 내부 오류로 실행이 중단되었습니다: {}", *what);
  }
  // After an exception too: an alarm then supplies the notification's message, while detail keeps
  // the exception text.
  report.alarm = engine.take_pending_alarm();
  if (!report.engine_broken) report.awaiting = engine.awaiting_sales();
  report.notification = notification_for(report, engine_error, mapped);
  return report;
}

}  // namespace morvik::shell
