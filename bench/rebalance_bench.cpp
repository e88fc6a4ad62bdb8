// One rebalance of 10 and of 100 symbols against the fake exchange with zero pauses and the
// exchange's request limits on: the number of exchange requests one rebalance makes, the replies
// refused for the limits (always 0), and the time per rebalance: on the real clock over loopback
// HTTP (what the limits cost in wall time), and on time moved by hand (the adapter's own cost per
// symbol, in-process and over loopback).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/log.h"
#include "brokers/okx/client.h"
#include "brokers/okx/symbols.h"
#include "brokers/okx/testing/fake_exchange_credentials.h"
#include "brokers/okx/testing/fake_exchange_transport.h"
#include "brokers/okx/testing/manual_rate_limits.h"
#include "testing/fake_exchange.h"

namespace {

using namespace morvik;
using namespace morvik::brokers::okx;
using morvik::brokers::okx::testing::fake_exchange_credentials;
using morvik::brokers::okx::testing::ManualRateLimits;
using morvik::testing::FakeAccount;
using morvik::testing::FakeExchange;

constexpr const char* kRunId =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// n symbols: a quarter held above target, a quarter held and to be sold out (weight 0), a
// quarter held below target, a quarter not held. The positive weights add up to 0.9.
std::vector<OrderIntent> script_account(FakeExchange& fake, int n) {
  fake.set_balance("USDT", "50000");
  std::vector<OrderIntent> targets;
  const int positive = n - n / 4;
  for (int i = 0; i < n; ++i) {
    const std::string symbol = fmt::format("B{:03}", i);
    const std::string inst = stock_token_inst_id(symbol);
    const std::string price = fmt::format("{}.25", 10 + i);
    fake.add_instrument(inst, "0.01", "0.01");
    fake.set_book(inst, price, price);
    const int kind = i % 4;
    if (kind != 3) fake.set_balance(stock_token_ccy(symbol), kind == 0 ? "900.5" : "12.34");
    const std::string weight =
        kind == 1 ? "0" : decimal_text(*Decimal::from_int(9).div(Decimal::from_int(10 * positive)));
    targets.push_back(OrderIntent{symbol, *parse_decimal(weight)});
  }
  return targets;
}

template <class MakeBroker>
void run_rebalances(benchmark::State& state, MakeBroker make_broker) {
  set_log_level(spdlog::level::off);  // the order events would flood the output
  const int n = static_cast<int>(state.range(0));
  FakeExchange fake;
  ManualRateLimits limits;  // used by the brokers on hand-moved time
  limits.attach(fake);
  const auto targets = script_account(fake, n);
  const FakeAccount start = fake.with_account([](FakeAccount& a) { return a; });
  uint64_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fake.with_account([&start](FakeAccount& a) { return a = start, 0; });
    fake.clear_requests();
    OkxBroker broker = make_broker(fake, limits);
    state.ResumeTiming();
    auto accepted = broker.execute(kRunId, targets);
    if (!accepted) {
      state.SkipWithError(accepted.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(accepted);
    requests += fake.request_count();
  }
  state.counters["symbols"] = n;
  state.counters["time_per_symbol"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["requests_per_rebalance"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
  state.counters["refused_for_limits"] = static_cast<double>(fake.rate_limited_count());
  set_log_level(spdlog::level::info);
}

NoSleeper& no_sleeper() {
  static NoSleeper sleeper;
  return sleeper;
}

void BM_RebalanceInProcess(benchmark::State& state) {
  run_rebalances(state, [](FakeExchange& fake, ManualRateLimits& limits) {
    return OkxBroker(std::make_unique<morvik::brokers::okx::testing::FakeExchangeTransport>(fake),
                     fake_exchange_credentials(fake), system_clock(), no_sleeper(),
                     limits.limiter());
  });
}
BENCHMARK(BM_RebalanceInProcess)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

OkxBroker loopback_broker(FakeExchange& fake, std::shared_ptr<RateLimiter> limiter) {
  auto transport = OkxHttpTransport::create(fake.base_url());
  if (!transport) throw std::runtime_error(transport.error().text());
  return OkxBroker(std::move(*transport), fake_exchange_credentials(fake), system_clock(),
                   no_sleeper(), std::move(limiter));
}

void BM_RebalanceOverLoopback(benchmark::State& state) {
  run_rebalances(state, [](FakeExchange& fake, ManualRateLimits& limits) {
    return loopback_broker(fake, limits.limiter());
  });
}
BENCHMARK(BM_RebalanceOverLoopback)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The exchange's limits in wall time: the fake on the steady clock, the broker with a limiter of
// its own on the steady clock and the thread sleeper (a fresh one per run, so every rebalance
// starts with empty windows, as one run does after the scheduler's pause).
void BM_RebalanceWithLimitsInRealTime(benchmark::State& state) {
  static platform::SystemSteadyClock steady;
  run_rebalances(state, [](FakeExchange& fake, ManualRateLimits&) {
    fake.set_rate_limit_clock(steady);
    return loopback_broker(fake, std::make_shared<RateLimiter>(steady, thread_sleeper()));
  });
}
BENCHMARK(BM_RebalanceWithLimitsInRealTime)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
