#pragma once
// A monotonic clock with sub-second resolution, for the scheduler's repeat filter and update
// cadence, whose windows are compared in whole elapsed seconds of the exact time between two
// points. An interface, so tests move time by hand (platform/testing/manual_time.h).

#include <chrono>

namespace morvik::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual SteadyTime now() = 0;
};

class SystemSteadyClock final : public SteadyClock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
};

// Whole seconds from `from` to `to` (the fraction dropped; 0 when `to` is not later).
inline long long whole_seconds_between(SteadyTime from, SteadyTime to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace morvik::platform
