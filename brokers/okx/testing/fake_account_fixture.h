#pragma once
// A test fixture: an OkxClient wired in-process to a fake exchange, with a clock that stands
// still and a sleeper that only counts, the exchange's request limits on both sides over time that
// moves by hand, plus short ways to script listed symbols and holdings.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/order_intent.h"
#include "brokers/okx/client.h"
#include "brokers/okx/symbols.h"
#include "brokers/okx/testing/client_test_peer.h"
#include "brokers/okx/testing/fake_exchange_credentials.h"
#include "brokers/okx/testing/fake_exchange_transport.h"
#include "brokers/okx/testing/manual_rate_limits.h"
#include "brokers/okx/testing/scripted_transport.h"
#include "testing/fake_exchange.h"

namespace morvik::brokers::okx::test {

inline Decimal dec(const char* text) {
  auto v = parse_decimal(text);
  if (!v) throw std::invalid_argument(text);
  return *v;
}

inline OrderIntent target(const char* symbol, const char* weight) {
  return OrderIntent{symbol, dec(weight)};
}

// 2024-03-05T07:08:09Z: 1709622489 s since the epoch, time stamp 622489 in client order ids.
inline UtcTime fixture_time() {
  using namespace std::chrono;
  return sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9};
}
inline constexpr const char* kFixtureStamp = "622489";

class FakeAccountFixture : public testing::Test {
 protected:
  FakeAccountFixture()
      : clock_(fixture_time()),
        broker_(std::make_unique<FakeExchangeTransport>(fake_), credentials(), clock_, sleeper_,
                limits_.limiter()) {
    limits_.attach(fake_);
  }

  ApiCredentials credentials() const { return fake_exchange_credentials(fake_); }
  OkxClient& client() { return broker_.client; }

  // Back to an empty account (between the cases of a table), faults and request log cleared.
  void reset_account() {
    fake_.with_account([](morvik::test::FakeAccount& a) {
      morvik::test::FakeAccount empty;
      empty.config = a.config;
      empty.next_ord_id = a.next_ord_id;
      a = std::move(empty);
      return 0;
    });
    fake_.clear_faults();
    fake_.clear_requests();
    OkxClientTestPeer::instruments(client()).clear();
    sleeper_ = NoSleeper();
  }

  // A live USDT-quoted stock token with a one-level book.
  void list(const std::string& symbol, const std::string& lot, const std::string& min,
            const std::string& bid, const std::string& ask) {
    fake_.add_instrument(stock_token_inst_id(symbol), lot, min);
    fake_.set_book(stock_token_inst_id(symbol), bid, ask);
  }
  void hold(const std::string& symbol, const std::string& avail, const std::string& frozen = "0") {
    fake_.set_balance(stock_token_ccy(symbol), avail, frozen);
  }
  void usdt(const std::string& avail) { fake_.set_balance("USDT", avail); }
  Decimal held(const std::string& symbol) const { return fake_.holding(stock_token_ccy(symbol)); }

  // The requests of one path (with method), in order.
  std::vector<morvik::test::RecordedRequest> requests_to(const std::string& method,
                                                         const std::string& path) const {
    std::vector<morvik::test::RecordedRequest> out;
    for (auto& r : fake_.requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  std::vector<morvik::test::RecordedRequest> orders_sent() const {
    return requests_to("POST", "/api/v5/trade/order");
  }

  const IntentRecord& intent(const std::string& symbol) {
    auto it = client().intents().find(symbol);
    if (it == client().intents().end()) throw std::out_of_range("no intent for " + symbol);
    return it->second;
  }
  IntentOutcome::Kind outcome(const std::string& symbol) { return intent(symbol).outcome.kind; }

  morvik::test::FakeExchange fake_;
  FixedClock clock_;
  NoSleeper sleeper_;
  ManualRateLimits limits_;
  OkxBroker broker_;
};

}  // namespace morvik::brokers::okx::test
