#include "testing/fake_exchange_limits.h"

#include "testing/fake_exchange.h"

namespace morvik::test {
namespace {

using namespace std::chrono_literals;

struct Limit {
  std::string window;  // which requests count together
  uint32_t requests;
  std::chrono::milliseconds length;
};

std::optional<Limit> limit_of(const RecordedRequest& r) {
  const bool get = r.method == "GET";
  if (get && r.path == "/api/v5/public/instruments") return Limit{"instruments", 20, 2s};
  if (get && r.path == "/api/v5/market/books") return Limit{"books", 40, 2s};
  if (get && r.path == "/api/v5/account/balance") return Limit{"balance", 10, 2s};
  if (get && r.path == "/api/v5/account/config") return Limit{"config", 5, 2s};
  if (get && r.path == "/api/v5/trade/orders-pending") return Limit{"orders-pending", 60, 2s};
  if (get && r.path == "/api/v5/trade/orders-history") return Limit{"orders-history", 40, 2s};
  if (r.path == "/api/v5/trade/order") {
    const std::string inst = get ? r.param("instId") : body_member(r, "instId");
    return Limit{(get ? "order-get " : "order-post ") + inst, 60, 2s};
  }
  return std::nullopt;
}

}  // namespace

bool FakeRateLimits::admit(const RecordedRequest& request, SteadyTime now) {
  const auto limit = limit_of(request);
  if (!limit) return true;
  auto& arrivals = arrivals_[limit->window];
  while (!arrivals.empty() && now - arrivals.front() >= limit->length) arrivals.pop_front();
  if (arrivals.size() >= limit->requests) return false;
  arrivals.push_back(now);
  return true;
}

}  // namespace morvik::test
