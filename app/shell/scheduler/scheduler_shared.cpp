/*
 * Copies values into and out of SchedulerShared under the mutex of the field concerned, so a
 * caller works on its own copy and no lock outlasts the call.
 */
#include "app/shell/scheduler/scheduler_shared.h"

#include <utility>

namespace morvik::shell {

std::optional<std::string> load_budget_cap(SchedulerShared& shared) {
  std::lock_guard lock(shared.budget_cap_mutex);
  return shared.budget_cap;
}

void store_budget_cap(SchedulerShared& shared, std::optional<std::string> cap) {
  std::lock_guard lock(shared.budget_cap_mutex);
  shared.budget_cap = std::move(cap);
}

std::optional<LastCycle> last_cycle_snapshot(SchedulerShared& shared) {
  std::lock_guard lock(shared.last_cycle_mutex);
  return shared.last_cycle;
}

void record_last_cycle(SchedulerShared& shared, std::string_view trigger, std::string_view outcome,
                       std::optional<std::string> detail, Clock& clock) {
  // The clock is read before the lock is taken. trigger and outcome stay views, so their text must
  // outlive the record.
  const UtcTime at = clock.now();
  std::lock_guard lock(shared.last_cycle_mutex);
  shared.last_cycle = LastCycle{std::move(detail), trigger, outcome, at};
}

}  // namespace morvik::shell
