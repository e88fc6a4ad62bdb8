// One rebalancing cycle of 10 symbols end to end over loopback: the signed artifact from the fake
// signal server, its checks, the pre-check, the INTENT row, ten paced (zero-length pauses) and
// polled market orders on the fake exchange, the fill read-back and the RECONCILED row in a real
// SQLite store. Reports wall time (real time), the engine thread's CPU time, and the process's
// peak resident set (getrusage ru_maxrss, KiB) as a counter.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/testing/engine_world.h"

namespace morvik::core::test {
namespace {

const char* kSymbols[] = {"AAPL", "MSFT", "NVDA", "AMZN", "GOOG",
                          "META", "TSLA", "AVGO", "COST", "NFLX"};

void BM_CycleTenSymbols(benchmark::State& state) {
  EngineWorld w;
  std::vector<std::pair<std::string, std::string>> holdings;
  for (const char* s : kSymbols) {
    w.list(s, "100", "100");
    holdings.emplace_back(s, "0.1");
  }
  w.publish(EngineWorld::artifact_spec(holdings));
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh account and a fresh store, so every round places all ten buys.
    w.exchange.with_account([](FakeAccount& a) {
      a.balances.clear();
      a.orders.clear();
      a.taken.clear();
      a.taken_order.clear();
      a.client_ids.clear();
    });
    w.set_usdt("100000");
    w.account.account_id = "bench" + std::to_string(++round);
    auto engine = w.engine();
    if (!engine) {
      state.SkipWithError(engine.error().text().c_str());
      break;
    }
    state.ResumeTiming();

    auto r = engine->run_cycle(test_now());

    state.PauseTiming();
    if (!r || !r->outcome.is<CycleOutcome::Executed>()) {
      state.SkipWithError(r ? "cycle did not execute" : r.error().text().c_str());
      break;
    }
    state.ResumeTiming();
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
  state.counters["orders"] = static_cast<double>(w.order_posts()) / static_cast<double>(round);
}
BENCHMARK(BM_CycleTenSymbols)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace morvik::core::test

BENCHMARK_MAIN();
