#pragma once
// UTC time points, RFC 3339 text, calendar dates, and the injectable clocks and sleeper through
// which every pause, poll and timestamp passes (tests and benchmarks run them at zero).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using Date = std::chrono::sys_days;

// "2024-03-05T07:08:09+00:00"; a fraction of 3, 6 or 9 digits (the shortest that is exact) is
// written only when the sub-second part is not zero. This is how the store and reports write times.
std::string rfc3339_utc(UtcTime t);
// "2024-03-05T07:08:09.123Z": always exactly three fractional digits (truncated) and "Z". The
// exchange's request timestamp.
std::string rfc3339_millis_z(UtcTime t);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)" (also with a space or "t" for the "T"),
// and returns the UTC instant. nullopt for anything else, including impossible dates and instants
// outside the range of UtcTime (years before 1677 or after 2262).
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// The UTC calendar date of an instant.
Date utc_date(UtcTime t);
// "%Y-%m-%d"
std::string date_text(Date d);
// Exactly "YYYY-MM-DD" with a valid calendar date; nullopt otherwise.
std::optional<Date> parse_date(std::string_view text);

// Wall clock, UTC.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() = 0;
};
class SystemClock final : public Clock {
 public:
  UtcTime now() override;
};
// The process-wide system clock.
Clock& system_clock();

// Monotonic clock in whole seconds (repeat filters, rate limits, update cadence).
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual uint64_t seconds() = 0;
};
class SteadyClock final : public MonotonicClock {
 public:
  uint64_t seconds() override;
};
MonotonicClock& steady_clock();

// Pauses. Production sleeps; tests pass one that returns at once.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};
class ThreadSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds d) override;
};
// Returns at once and remembers the total it was asked to sleep.
class NoSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds d) override {
    total += d;
    ++calls;
  }
  std::chrono::milliseconds total{0};
  uint64_t calls = 0;
};
Sleeper& thread_sleeper();

}  // namespace morvik
