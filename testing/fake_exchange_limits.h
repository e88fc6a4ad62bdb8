#pragma once
// The exchange's documented request limits as the fake exchange enforces them: per 2 s, public
// instruments 20, market books 40, account balance 10, account configuration 5, order placement 60
// and order lookups 60 per instrument. The fake counts the requests it admits in a sliding window
// of arrival times on its clock; a request over the limit is answered HTTP 429 with code 50011
// and has no effect. Written apart from the adapter's own table, so that a wrong number there
// shows here.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "base/steady_clock.h"

namespace morvik::test {

struct RecordedRequest;

class FakeRateLimits {
 public:
  // True when the request fits its window (it is then counted); false when it is over the limit.
  // Requests to paths without a limit always fit.
  bool admit(const RecordedRequest& request, SteadyTime now);
  void clear() { arrivals_.clear(); }

 private:
  std::map<std::string, std::deque<SteadyTime>> arrivals_;  // by window
};

}  // namespace morvik::test
