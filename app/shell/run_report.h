#pragma once
// One run of the engine and what it becomes for the user: the outcome code, the artifact hash,
// the detail text, the alarm the engine left and the desktop notification. Used by the run
// commands and by the scheduler's automatic runs, always with the runner slot held.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/run_outcome.h"
#include "app/core/runner.h"
#include "base/panic_guard.h"
#include "base/time.h"

namespace morvik::shell {

struct RunNotification {
  core::NotifyKind kind = core::NotifyKind::Alert;
  std::string message;
  friend bool operator==(const RunNotification&, const RunNotification&) = default;
};

struct RunReport {
  std::optional<std::string> artifact_hash;
  std::optional<std::string> detail;
  std::optional<core::PendingAlarm> alarm;  // the engine's, taken after the cycle
  std::optional<RunNotification> notification;
  std::string_view outcome;  // an outcome code (a constant)
  // What the unconfirmed runs wait for after the cycle, when they go on by themselves once their
  // sales have filled (the engine's `awaiting_sales`): the run is stopped for no failure.
  std::optional<core::AwaitedSales> awaiting;
  // The cycle ended with an exception: the engine may be half-way through a step and is not to
  // be used again; the caller replaces it from the store before the next run.
  bool engine_broken = false;
};

// The two outcome codes the shell adds to the engine's.
inline constexpr std::string_view kOutcomeError = "error";
inline constexpr std::string_view kOutcomeRecoveryRequired = "recovery_required";

// The detail of a run stopped by an unconfirmed earlier run.
inline constexpr std::string_view kRecoveryRequiredDetail =
    "이전 실행이 끝까지 확인되지 않아 새 주문을 멈춰 두었습니다. OKX에서 체결 내역을 확인한 뒤 "
    "「미확인 실행 초기화 후 다시 시도」를 누르세요(이미 산 만큼은 다시 사지 않고 부족분만 "
    "삽니다).";

// Runs one cycle at the clock's current UTC time, takes the engine's pending alarm whatever the
// result, and maps the result. Never fails: an engine error is the outcome "error" (or
// "recovery_required" for an unconfirmed run), and a cycle that throws is handed to `on_panic`
// and answered as "error" with `engine_broken` set.
RunReport run_and_report(core::RebalanceRunner& engine, Clock& clock = system_clock(),
                         const PanicReporter& on_panic = {});

}  // namespace morvik::shell
