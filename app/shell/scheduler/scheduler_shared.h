#pragma once
// The state the scheduler thread shares with the commands and the window handler, built at set-up
// from StartupOptions: the budget cap the page is shown (get_app_state reads this copy; the engine
// holds its own), the last finished run, the repeat filter's memory and the automatic-rebalancing
// switch the scheduler reads at each pass. Each mutex is held for one copy, replacement or look-up
// only.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/steady_clock.h"
#include "base/time.h"

namespace morvik::shell {

// One finished run, manual or automatic.
struct LastCycle {
  std::optional<std::string> detail;
  std::string_view trigger;  // "auto" or "manual"
  std::string_view outcome;  // an outcome code (a constant), "error" included
  UtcTime at{};              // when the record was stored, just before the runner slot is released
  friend bool operator==(const LastCycle&, const LastCycle&) = default;
};

inline constexpr std::string_view kTriggerAuto = "auto";
inline constexpr std::string_view kTriggerManual = "manual";

// One per process, shared by reference count.
struct SchedulerShared {
  SchedulerShared(bool auto_rebalance_on, std::optional<std::string> cap)
      : budget_cap(std::move(cap)), auto_rebalance(auto_rebalance_on) {}

  std::mutex budget_cap_mutex;
  std::optional<std::string> budget_cap;  // decimal text as the settings file holds it

  std::mutex last_cycle_mutex;
  std::optional<LastCycle> last_cycle;

  // Notification key ("{outcome}:{message}") -> when the scheduler last let it through.
  std::mutex notified_mutex;
  std::map<std::string, SteadyTime> notified;

  std::atomic<bool> auto_rebalance;
};

std::optional<std::string> load_budget_cap(SchedulerShared& shared);
void store_budget_cap(SchedulerShared& shared, std::optional<std::string> cap);
std::optional<LastCycle> last_cycle_snapshot(SchedulerShared& shared);
// Stamps the record with the clock's current UTC time and replaces the last cycle.
void record_last_cycle(SchedulerShared& shared, std::string_view trigger, std::string_view outcome,
                       std::optional<std::string> detail, Clock& clock = system_clock());

}  // namespace morvik::shell
