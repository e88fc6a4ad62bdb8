#pragma once
// The scheduler thread "morvik-scheduler": 10 s after it starts, and then 300 s after each pass
// ends, it runs one automatic rebalance while the switch is on and an engine is assembled (the
// switch is read at the start of the pass and again once the runner slot is held, so a run the
// user switched off while it waited never starts), records it as the last cycle, shows its
// notification through a 6 h repeat filter, and once every 12 h runs the periodic update check and
// waits for it. It never stops; it ends with the process.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/runner.h"
#include "app/shell/core_state.h"
#include "app/shell/engine_assembly.h"
#include "app/shell/notifier.h"
#include "app/shell/run_report.h"
#include "app/shell/scheduler/scheduler_shared.h"
#include "app/shell/shell_error.h"
#include "base/steady_clock.h"
#include "base/time.h"

namespace morvik::shell {

struct ShellState;

inline constexpr std::chrono::seconds kSchedulerStartDelay{10};
inline constexpr std::chrono::seconds kSchedulerPeriod{300};
inline constexpr std::chrono::seconds kNotifyRepeatWindow{21600};
inline constexpr std::chrono::seconds kUpdateCheckInterval{43200};

// The periodic update check: asks for a newer release and installs it. The loop runs it on its
// own thread and waits for its end; after an installed update it does not return.
class PeriodicUpdateCheck {
 public:
  virtual ~PeriodicUpdateCheck() = default;
  virtual void run() = 0;
};

// What the loop works with. A pointer may be null (a test leaves out what it does not need): no
// runner slot means no run, no notifier means no notification, no update check means none is run.
struct SchedulerDeps {
  std::shared_ptr<SchedulerShared> shared;
  std::shared_ptr<CoreState> core;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<PeriodicUpdateCheck> update_check;
  PanicReporter report_panic;
  // Replaces an engine whose cycle threw (replace_broken_engine). When it fails the user is
  // notified once (Alert, the error's text) and the next passes try again, switch on or off.
  EngineRebuilder rebuild_engine;
  Clock* clock = &system_clock();
  SteadyTimeClock* steady = nullptr;  // null: the system's steady clock
  Sleeper* sleeper = &thread_sleeper();
};

// What the scheduler thread works with, taken from the shell's state; it assembles a new engine
// in dir (the application data directory) when the slot was left empty. The sleeper is the
// thread's own unless the caller sets another.
SchedulerDeps scheduler_deps(const ShellState& state, const std::filesystem::path& dir,
                             std::shared_ptr<PeriodicUpdateCheck> update_check);

// The notification filter of automatic runs: a key let through is held back while fewer than
// 21,600 whole seconds have passed since, and entries older than that are forgotten.
// True when the notification is to be shown (its time is recorded, even if showing then fails).
bool let_notification_through(SchedulerShared& shared, const std::string& key, SteadyTime now);

class Scheduler {
 public:
  explicit Scheduler(SchedulerDeps deps);

  // One pass: the automatic run (when due) and the update check (when due); no sleep.
  void pass();
  // The start delay, then passes with the period's sleep after each, for ever, or for `passes`
  // passes when given (tests).
  void run(std::optional<uint64_t> passes = std::nullopt);

 private:
  void automatic_run();
  void notify(core::NotifyKind kind, const std::string& message);
  void update_check_when_due();
  SteadyTimeClock& steady();

  SchedulerDeps deps_;
  SystemSteadyTimeClock system_steady_;
  std::optional<SteadyTime> last_update_check_;
};

// Starts the detached thread "morvik-scheduler" running Scheduler::run for ever. A thread that
// cannot be started is logged ("스케줄러 스레드 시작 실패: {}") and false is returned; start-up
// goes on without automatic runs.
bool spawn_scheduler(SchedulerDeps deps);

}  // namespace morvik::shell
