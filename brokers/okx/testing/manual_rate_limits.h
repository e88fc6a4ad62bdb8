#pragma once
// Request limits for tests, on time that moves only by hand: the limiter's waits return at once
// and move the time on. A fake exchange given the same clock (`attach`) sees the same windows, so
// tests run with the exchange's limits on both sides and never wait in real time.

#include <memory>

#include "brokers/okx/rate_limits.h"
#include "platform/testing/manual_time.h"
#include "testing/fake_exchange.h"

namespace morvik::brokers::okx::test {

class ManualRateLimits {
 public:
  ManualRateLimits() : limiter_(std::make_shared<RateLimiter>(time_.steady(), time_)) {}
  ManualRateLimits(const ManualRateLimits&) = delete;
  ManualRateLimits& operator=(const ManualRateLimits&) = delete;

  std::shared_ptr<RateLimiter> limiter() const { return limiter_; }
  platform::test::ManualTime& time() { return time_; }
  // The fake exchange counts its windows on this time from now on.
  void attach(morvik::test::FakeExchange& fake) { fake.set_rate_limit_clock(time_.steady()); }

 private:
  platform::test::ManualTime time_;
  std::shared_ptr<RateLimiter> limiter_;
};

// A limiter of its own on hand-moved time, for clients over scripted transports.
inline std::shared_ptr<RateLimiter> unpaced_limiter() {
  auto owner = std::make_shared<ManualRateLimits>();
  return std::shared_ptr<RateLimiter>(owner, owner->limiter().get());
}

}  // namespace morvik::brokers::okx::test
