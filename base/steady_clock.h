#pragma once
// A monotonic clock with sub-second resolution, for the scheduler's repeat filter and update
// cadence and the exchange's rate limits, whose windows are compared in whole elapsed seconds of
// the exact time between two points (base/time.h's MonotonicClock counts whole seconds only). An
// interface, so tests move time by hand (platform/testing/manual_time.h).

#include <chrono>

namespace morvik {

using SteadyTime = std::chrono::steady_clock::time_point;

class SteadyTimeClock {
 public:
  virtual ~SteadyTimeClock() = default;
  virtual SteadyTime now() = 0;
};

class SystemSteadyTimeClock final : public SteadyTimeClock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
};

// Whole seconds from `from` to `to` (the fraction dropped; 0 when `to` is not later).
inline long long whole_seconds_between(SteadyTime from, SteadyTime to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace morvik
