#pragma once
// The exchange's documented request limits and the client-side limiter that keeps every request of
// the adapter within them. One limiter serves the whole process (`process_rate_limiter`), so every
// OkxClient and OkxBroker built for an account shares its windows: the public endpoints count per
// machine (the exchange counts them per address), the private ones per account key, and order
// placement and order lookups per account and instrument.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/steady_clock.h"
#include "base/time.h"

namespace morvik::brokers::okx {

// The endpoints the adapter calls, each with a limit of its own.
enum class Endpoint {
  Instruments,
  Books,
  Balance,
  Config,
  OrderPlace,
  OrderQuery,
  OrdersPending,
  OrdersHistory,
};

struct RateLimit {
  uint32_t requests = 0;               // at most this many ...
  std::chrono::milliseconds window{};  // ... in any window of this length
};

// The exchange's documented limits: per 2 s, public instruments 20, market books 40, account
// balance 10, account configuration 5, order placement 60 and order lookups 60 per instrument,
// the list of open orders 60.
RateLimit documented_limit(Endpoint endpoint);

// One window of requests that the exchange counts together.
struct RateBucket {
  Endpoint endpoint = Endpoint::Instruments;
  std::string scope;  // "" for a public endpoint; the account (and the instrument) otherwise
  friend auto operator<=>(const RateBucket&, const RateBucket&) = default;
};

// The bucket of a request: by method and path, the account a private request is signed for
// (`api_key`; empty for a public request) and, for the order endpoint, the instrument ("instId" of
// the query, or of the JSON body of a POST). nullopt for a path the limits do not name.
std::optional<RateBucket> rate_bucket(HttpMethod method, std::string_view path,
                                      std::string_view query, std::string_view body,
                                      std::string_view api_key);

// The limiter: a sliding window per bucket. A request counts from the moment its answer arrived
// (or it failed) and, while it is under way, as if it had just ended; a new request waits until
// one more keeps every window of the bucket within its limit. Because the exchange receives a
// request after it was sent and before its answer arrives, no window of arrivals there holds more
// than the limit either. Thread-safe; the waits go through the sleeper, outside the lock.
class RateLimiter {
 public:
  RateLimiter(SteadyTimeClock& clock, Sleeper& sleeper) : clock_(&clock), sleeper_(&sleeper) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // A request under way; its end is recorded when it is released or dropped.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    void release();

   private:
    friend class RateLimiter;
    Slot(RateLimiter* limiter, RateBucket bucket) : limiter_(limiter), bucket_(std::move(bucket)) {}
    RateLimiter* limiter_ = nullptr;
    RateBucket bucket_;
  };

  // Waits until the bucket admits one more request, then holds its place.
  Slot acquire(const RateBucket& bucket);
  // The exchange said the limit was reached: the bucket counts as full for one window from now.
  void back_off(const RateBucket& bucket);

  Sleeper& sleeper() const { return *sleeper_; }

 private:
  struct Window {
    std::deque<SteadyTime> ends;  // ascending
    uint32_t under_way = 0;
  };
  void finish(const RateBucket& bucket);
  static void forget_older_than(Window& w, SteadyTime cutoff);

  SteadyTimeClock* clock_;
  Sleeper* sleeper_;
  std::mutex mutex_;
  std::map<RateBucket, Window> windows_;
};

// The limiter of the process, on the steady clock and the thread sleeper; the default of every
// OkxClient and OkxBroker.
std::shared_ptr<RateLimiter> process_rate_limiter();

// How often a GET answered "too many requests" (HTTP 429, or code 50011) is tried again, each
// time after one whole window.
inline constexpr int kRateLimitedRetries = 3;

// The exchange's code of "too many requests".
inline constexpr std::string_view kRateLimitedCode = "50011";

// True when a reply says the request was refused for the rate limit: HTTP 429, or an envelope
// whose code is 50011.
bool is_rate_limited(uint16_t status, std::string_view body);

}  // namespace morvik::brokers::okx
