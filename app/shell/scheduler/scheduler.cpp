#include "app/shell/scheduler/scheduler.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>

#include "app/shell/engine_assembly.h"
#include "app/shell/shell_state.h"
#include "base/log.h"
#include "base/panic_guard.h"
#include "platform/thread_name.h"

namespace morvik::shell {

namespace {

auto log() { return logger("morvik_shell::scheduler"); }

}  // namespace

bool let_notification_through(SchedulerShared& shared, const std::string& key, SteadyTime now) {
  const long long window = kNotifyRepeatWindow.count();
  std::lock_guard lock(shared.notified_mutex);
  auto it = shared.notified.find(key);
  if (it != shared.notified.end() && whole_seconds_between(it->second, now) < window) {
    return false;
  }
  // Entries past the window hold nothing back any more; forgetting them keeps the map small.
  std::erase_if(shared.notified, [&](const auto& entry) {
    return whole_seconds_between(entry.second, now) >= window;
  });
  shared.notified[key] = now;
  return true;
}

Scheduler::Scheduler(SchedulerDeps deps) : deps_(std::move(deps)) {}

SteadyTimeClock& Scheduler::steady() { return deps_.steady ? *deps_.steady : system_steady_; }

void Scheduler::notify(core::NotifyKind kind, const std::string& message) {
  if (!deps_.notifier) return;
  if (auto shown = deps_.notifier->notify(kind, message); !shown) {
    log()->warn("알림 발송 실패: {}", shown.error().text());
  }
}

void Scheduler::automatic_run() {
  if (!deps_.core || !deps_.shared) return;
  // An engine lost to a cycle that threw is assembled again whatever the switch says, so that
  // manual runs find it as well.
  if (deps_.core->ending()) return;
  if (!deps_.shared->auto_rebalance.load() && !deps_.core->rebuild_pending()) return;

  RunReport report;
  std::optional<std::string> rebuild_failed;
  {
    // Waits as long as a command or a manual run holds the slot; a poisoned slot is still used.
    CoreState::Guard slot = deps_.core->lock_ignoring_poison();
    if (slot.rebuild_pending()) {
      // Told once, when the assembly first failed; a retry that fails again is only logged.
      if (auto failed = replace_broken_engine(slot, deps_.rebuild_engine)) {
        log()->warn("실행 엔진 재구성 재시도 실패: {}", *failed);
      } else {
        log()->info("실행 엔진을 다시 구성함");
      }
    }
    // The wait may have been long (a manual run, a key registration): a switch turned off
    // meanwhile, or a quit that waited for that run, means this pass makes no run and records
    // nothing.
    if (!deps_.shared->auto_rebalance.load() || deps_.core->ending()) return;
    if (!slot) return;
    slot.mark_use(SlotUse::Run);
    report = run_and_report(*slot, *deps_.clock, deps_.report_panic);
    if (report.engine_broken) {
      // The engine stopped in the middle of a step; the next run starts from a fresh one built
      // from the store. Without one the slot stays empty until a later pass assembles it.
      rebuild_failed = replace_broken_engine(slot, deps_.rebuild_engine);
      if (rebuild_failed) log()->error("실행 엔진 재구성 실패: {}", *rebuild_failed);
    }
    // Recorded before the slot is let go: a manual run waiting for it runs after this one, and
    // its cycle is the later one.
    record_last_cycle(*deps_.shared, kTriggerAuto, report.outcome, report.detail, *deps_.clock);
  }

  if (report.notification) {
    const RunNotification& n = *report.notification;
    const bool rebalanced = n.kind == core::NotifyKind::Rebalanced;
    if (rebalanced ||
        let_notification_through(*deps_.shared, fmt::format("{}:{}", report.outcome, n.message),
                                 steady().now())) {
      notify(n.kind, n.message);
    }
  }
  // Automatic runs stop until the engine is back: the user is told why.
  if (rebuild_failed) notify(core::NotifyKind::Alert, *rebuild_failed);
}

void Scheduler::update_check_when_due() {
  const SteadyTime now = steady().now();
  const bool due = !last_update_check_ ||
                   whole_seconds_between(*last_update_check_, now) >= kUpdateCheckInterval.count();
  if (!due) return;
  last_update_check_ = now;
  if (deps_.update_check) deps_.update_check->run();
}

void Scheduler::pass() {
  // The thread must outlive any single failure: an exception is reported as a panic and the
  // pass goes on with its next step.
  auto guarded = [this](const std::function<void()>& step) {
    guard_panic(step, "morvik_shell::scheduler", "스케줄러 작업 중 예외", deps_.report_panic);
  };
  guarded([this] { automatic_run(); });
  guarded([this] { update_check_when_due(); });
}

void Scheduler::run(std::optional<uint64_t> passes) {
  deps_.sleeper->sleep(kSchedulerStartDelay);
  for (uint64_t n = 0; !passes || n < *passes; ++n) {
    pass();
    deps_.sleeper->sleep(kSchedulerPeriod);
  }
}

bool spawn_scheduler(SchedulerDeps deps) {
  try {
    std::thread([deps = std::move(deps)]() mutable {
      platform::set_current_thread_name("morvik-scheduler");
      Scheduler(std::move(deps)).run();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    log()->error("스케줄러 스레드 시작 실패: {}", e.what());
    return false;
  }
}

SchedulerDeps scheduler_deps(const ShellState& state, const std::filesystem::path& dir,
                             std::shared_ptr<PeriodicUpdateCheck> update_check) {
  return SchedulerDeps{
      .shared = state.scheduler,
      .core = state.core,
      .notifier = state.notifier,
      .update_check = std::move(update_check),
      .report_panic = state.report_panic,
      .rebuild_engine = [env = state.env, dir] { return assemble_runner(env, dir); },
      .clock = state.env.clock,
  };
}

}  // namespace morvik::shell
