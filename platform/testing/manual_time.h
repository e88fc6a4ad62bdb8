#pragma once
// Time for tests that moves only when told: one wall clock, two monotonic clocks (whole seconds and
// exact) and a sleeper whose sleep advances them all by the time asked for and returns at once.
// Every sleep is recorded, and a hook can act at each one (end a loop, change the world between
// passes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/steady_clock.h"
#include "base/time.h"

namespace morvik::platform::test {

class ManualTime final : public Clock, public MonotonicClock, public Sleeper {
 public:
  // Starts at 2024-03-05T10:00:00Z.
  explicit ManualTime(UtcTime start = UtcTime(std::chrono::seconds(1709632800))) : wall_(start) {}

  UtcTime now() override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  // The exact monotonic clock (a view of this one).
  SteadyTimeClock& steady() { return steady_; }
  uint64_t seconds() override {
    std::lock_guard lock(mutex_);
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count());
  }
  void sleep(std::chrono::milliseconds d) override {
    std::function<void(std::chrono::milliseconds)> hook;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
      hook = on_sleep_;
    }
    advance(d);
    if (hook) hook(d);
  }

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    wall_ += d;
    elapsed_ += d;
  }
  // Called after each sleep has advanced the clocks, with its length.
  void on_sleep(std::function<void(std::chrono::milliseconds)> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  class Steady final : public SteadyTimeClock {
   public:
    explicit Steady(ManualTime& t) : time_(t) {}
    SteadyTime now() override {
      std::lock_guard lock(time_.mutex_);
      return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(time_.elapsed_));
    }

   private:
    ManualTime& time_;
  };

  mutable std::mutex mutex_;
  Steady steady_{*this};
  UtcTime wall_;
  std::chrono::nanoseconds elapsed_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(std::chrono::milliseconds)> on_sleep_;
};

}  // namespace morvik::platform::test
