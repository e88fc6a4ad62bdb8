/*
 * Paces requests so that each bucket stays within its request count per two-second window.
 * rate_bucket maps a request to its bucket, acquire blocks until the bucket has room and hands out
 * a Slot, and releasing the Slot records the time the request ended. A request counts while it is
 * under way and for a full window after its end. When an answer satisfies is_rate_limited,
 * back_off can fill the bucket so that new requests wait. The windows are shared between threads
 * and are touched only under mutex_.
 */
#include "brokers/okx/rate_limits.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"

namespace morvik::brokers::okx {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kWindow = 2s;

// The value of `key` in a query "a=1&b=2" (as sent: not decoded), or "".
std::string_view query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The size check keeps the index in range, and the '=' check stops a longer name from
    // matching: for key "instId", "instIdX=1" is skipped.
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=')
      return pair.substr(key.size() + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// A body that is not a JSON object, or has no string instId, gives "", so such orders share one
// bucket per account.
std::string body_inst_id(std::string_view body) {
  auto json = parse_json(body);
  if (!json || !json->is_object()) return {};
  auto it = json->find("instId");
  return it != json->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The account part of a private bucket: a digest of the key, so the limiter keeps no copy of it.
std::string account_scope(std::string_view api_key) {
  const auto digest = sha256(api_key);
  // Eight bytes of the digest give 16 hex characters, the same ones for the same key.
  return hex_lower(std::span<const uint8_t>(digest.data(), 8));
}

}  // namespace

RateLimit documented_limit(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Instruments:
      return {20, kWindow};
    case Endpoint::Books:
      return {40, kWindow};
    case Endpoint::Balance:
      return {10, kWindow};
    case Endpoint::Config:
      return {5, kWindow};
    case Endpoint::OrderPlace:
    case Endpoint::OrderQuery:
    case Endpoint::OrdersPending:
      return {60, kWindow};
    case Endpoint::OrdersHistory:
      return {40, kWindow};
  }
  // Reached only by a value outside the enumerators above, which then gets the strictest limit.
  return {1, kWindow};
}

// Public paths use an empty scope, so callers share one bucket whatever their key. Private ones
// are split by account, and orders by instrument as well. Nullopt means that no limit is known for
// the request.
std::optional<RateBucket> rate_bucket(HttpMethod method, std::string_view path,
                                      std::string_view query, std::string_view body,
                                      std::string_view api_key) {
  const bool get = method == HttpMethod::Get;
  if (get && path == "/api/v5/public/instruments") return RateBucket{Endpoint::Instruments, ""};
  if (get && path == "/api/v5/market/books") return RateBucket{Endpoint::Books, ""};
  if (get && path == "/api/v5/account/balance")
    return RateBucket{Endpoint::Balance, account_scope(api_key)};
  if (get && path == "/api/v5/account/config")
    return RateBucket{Endpoint::Config, account_scope(api_key)};
  if (get && path == "/api/v5/trade/orders-pending")
    return RateBucket{Endpoint::OrdersPending, account_scope(api_key)};
  if (get && path == "/api/v5/trade/orders-history")
    return RateBucket{Endpoint::OrdersHistory, account_scope(api_key)};
  if (path == "/api/v5/trade/order") {
    const std::string inst = get ? std::string(query_value(query, "instId")) : body_inst_id(body);
    return RateBucket{get ? Endpoint::OrderQuery : Endpoint::OrderPlace,
                      account_scope(api_key) + "/" + inst};
  }
  return std::nullopt;
}

bool is_rate_limited(uint16_t status, std::string_view body) {
  if (status == 429) return true;
  // A cheap search first spares parsing most bodies. The parse is still needed, because the same
  // digits could stand in a message and not in "code".
  if (body.find(kRateLimitedCode) == std::string_view::npos) return false;
  auto json = parse_json(body);
  if (!json || !json->is_object()) return false;
  auto code = json->find("code");
  return code != json->end() && code->is_string() &&
         code->get_ref<const std::string&>() == kRateLimitedCode;
}

// --- Limiter ---

RateLimiter::Slot::Slot(Slot&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)), bucket_(std::move(other.bucket_)) {}

// The slot held so far is released first; otherwise its request would count as under way for good.
RateLimiter::Slot& RateLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    limiter_ = std::exchange(other.limiter_, nullptr);
    bucket_ = std::move(other.bucket_);
  }
  return *this;
}

void RateLimiter::Slot::release() {
  if (limiter_ == nullptr) return;
  // The pointer is cleared before finish runs, so a second release does nothing and a request is
  // ended once.
  std::exchange(limiter_, nullptr)->finish(bucket_);
}

void RateLimiter::forget_older_than(Window& w, SteadyTime cutoff) {
  while (!w.ends.empty() && w.ends.front() <= cutoff) w.ends.pop_front();
}

RateLimiter::Slot RateLimiter::acquire(const RateBucket& bucket) {
  const RateLimit limit = documented_limit(bucket.endpoint);
  for (;;) {
    std::chrono::nanoseconds wait{};
    {
      std::lock_guard lock(mutex_);
      Window& w = windows_[bucket];
      const SteadyTime now = clock_->now();
      forget_older_than(w, now - limit.window);
      // With a limit of 5, three recent ends and two requests under way make 5, so the next caller
      // waits.
      const size_t counted = w.ends.size() + w.under_way;
      if (counted < limit.requests) {
        ++w.under_way;
        return Slot(this, bucket);
      }
      // The request that has to leave the window first for one more to fit; requests under way
      // have not ended yet, so when all counted ones are under way, look again a little later.
      const size_t must_leave = counted - limit.requests;
      wait = must_leave < w.ends.size() ? (w.ends[must_leave] + limit.window) - now
                                        : std::chrono::nanoseconds(limit.window) / 20;
    }
    // Rounded up so that the awaited end has left the window on waking. The lock is not held while
    // sleeping, so others may take the room first; the loop therefore counts again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
    sleeper_->sleep(std::max(ms, std::chrono::milliseconds(1)));
  }
}

void RateLimiter::finish(const RateBucket& bucket) {
  std::lock_guard lock(mutex_);
  Window& w = windows_[bucket];
  if (w.under_way > 0) --w.under_way;
  const SteadyTime now = clock_->now();
  // Inserted in order because forget_older_than and acquire rely on the oldest end being at the
  // front.
  w.ends.insert(std::upper_bound(w.ends.begin(), w.ends.end(), now), now);
}

// Tops the bucket up to its limit with ends at the present time. With a limit of 5, one end and
// one request under way, three ends are added, so the bucket is full.
void RateLimiter::back_off(const RateBucket& bucket) {
  const RateLimit limit = documented_limit(bucket.endpoint);
  std::lock_guard lock(mutex_);
  Window& w = windows_[bucket];
  const SteadyTime now = clock_->now();
  while (w.ends.size() + w.under_way < limit.requests) w.ends.push_back(now);
  // Every counted end is now at most `now`; the full window must pass from here.
  std::fill(w.ends.begin(), w.ends.end(), now);
}

std::shared_ptr<RateLimiter> process_rate_limiter() {
  // Function-local statics are built once, so callers get the same limiter and share its windows.
  // The clock comes first because the limiter is built with it.
  static SystemSteadyTimeClock clock;
  static const std::shared_ptr<RateLimiter> limiter =
      std::make_shared<RateLimiter>(clock, thread_sleeper());
  return limiter;
}

}  // namespace morvik::brokers::okx
