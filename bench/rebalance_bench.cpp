// One rebalance of 10 and of 100 symbols against the fake exchange with zero pauses and the
// exchange's request limits on: the number of exchange requests one rebalance makes, the replies
// refused for the limits (always 0), and the time per rebalance: on the real clock over loopback
// HTTP (what the limits cost in wall time), and on time moved by hand (the adapter's own cost per
// symbol, in-process and over loopback). Beside it, the reads of a reset after a restart (the open
// orders of each of 30 and of 100 instruments) with the limits in wall time, and the same
// in-process rebalance with every order recorded in a real store before it is sent and completed
// once its fill is known (the run engine's order journal): the store's writes per order and per
// run, and what they cost in time.
//
// The fake exchange's own work is taken out of the adapter's figures: in-process it runs on the
// benchmark's thread, inside the transport's send(), and is timed there; over loopback it runs on
// the fake's server threads, whose CPU time is read from /proc. Per rebalance, in milliseconds:
//   fake_ms         the fake's time answering the rebalance's requests
//   adapter_ms      the rebalance's wall time less fake_ms (over loopback this includes the
//                   socket round trips and the waits for the fake's threads to be scheduled, and
//                   on the real clock the waits for the limits)
//   adapter_cpu_ms  the CPU time of the benchmark's thread less the CPU time that thread spent
//                   inside the in-process fake (both read from the thread's CPU clock, so the
//                   figure is never below zero however busy the machine is)

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/core/store/store.h"
#include "base/log.h"
#include "bench/scripted_account.h"
#include "brokers/okx/client.h"
#include "brokers/okx/symbols.h"
#include "brokers/okx/testing/fake_exchange_credentials.h"
#include "brokers/okx/testing/fake_exchange_transport.h"
#include "brokers/okx/testing/manual_rate_limits.h"
#include "testing/fake_exchange.h"

namespace {

using namespace morvik;
using namespace morvik::brokers::okx;
using morvik::bench::script_account;
using morvik::brokers::okx::test::fake_exchange_credentials;
using morvik::brokers::okx::test::ManualRateLimits;
using morvik::test::FakeAccount;
using morvik::test::FakeExchange;
using Nanoseconds = std::chrono::nanoseconds;

constexpr const char* kRunId =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The process's threads.
std::set<long> thread_ids() {
  std::set<long> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::stol(entry.path().filename().string()));
  return ids;
}

// The time the calling thread has run on a CPU, in nanoseconds, to the moment of the call.
int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The time other threads have run on a CPU, in nanoseconds (as of their last switch, which is
// exact for the fake's server threads: they wait between requests); 0 for a thread that has gone.
int64_t cpu_ns(const std::set<long>& threads) {
  int64_t total = 0;
  for (long tid : threads) {
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    int64_t ns = 0;
    schedstat >> ns;
    total += ns;
  }
  return total;
}

// The fake's server threads: those that have come since `before`, once the fake has answered a
// request over loopback (its worker pool is up by then). The request has no route and no limit.
std::set<long> server_threads(FakeExchange& fake, const std::set<long>& before) {
  httplib::Client client("127.0.0.1", fake.port());
  if (!client.Get("/")) throw std::runtime_error("the fake exchange did not answer over loopback");
  std::set<long> threads;
  for (long tid : thread_ids())
    if (!before.contains(tid)) threads.insert(tid);
  return threads;
}

// The time spent inside the in-process fake: on the real clock and on the thread's CPU clock.
struct InProcessFakeTime {
  std::atomic<int64_t> wall_ns{0};
  std::atomic<int64_t> cpu_ns{0};
};

// The in-process transport, adding the time spent in the fake to `spent`.
class TimedFakeTransport final : public Transport {
 public:
  TimedFakeTransport(FakeExchange& fake, InProcessFakeTime& spent) : inner_(fake), spent_(&spent) {}

  std::expected<TransportResponse, TransportError> send(const TransportRequest& request) override {
    const auto begin = std::chrono::steady_clock::now();
    const int64_t cpu_begin = thread_cpu_ns();
    auto reply = inner_.send(request);
    spent_->cpu_ns += thread_cpu_ns() - cpu_begin;
    spent_->wall_ns += Nanoseconds(std::chrono::steady_clock::now() - begin).count();
    return reply;
  }

 private:
  morvik::brokers::okx::test::FakeExchangeTransport inner_;
  InProcessFakeTime* spent_;
};

// A counter of milliseconds per rebalance from a sum of nanoseconds.
benchmark::Counter per_rebalance_ms(int64_t ns) {
  return benchmark::Counter(static_cast<double>(ns) / 1e6, benchmark::Counter::kAvgIterations);
}

// `make_broker(fake, limits, in_process)`: a broker on the fake; an in-process transport adds its
// time in the fake to `in_process`.
template <class MakeBroker>
void run_rebalances(benchmark::State& state, MakeBroker make_broker) {
  set_log_level(spdlog::level::off);  // the order events would flood the output
  const int n = static_cast<int>(state.range(0));
  const std::set<long> before_fake = thread_ids();
  FakeExchange fake;
  const std::set<long> fake_threads = server_threads(fake, before_fake);
  ManualRateLimits limits;  // used by the brokers on hand-moved time
  limits.attach(fake);
  const auto targets = script_account(fake, n);
  const FakeAccount start = fake.with_account([](FakeAccount& a) { return a; });
  InProcessFakeTime in_process;
  uint64_t requests = 0;
  int64_t total_ns = 0, fake_ns = 0, own_cpu_ns = 0, fake_cpu_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fake.with_account([&start](FakeAccount& a) { return a = start, 0; });
    fake.clear_requests();
    OkxBroker broker = make_broker(fake, limits, in_process);
    const int64_t fake_before = in_process.wall_ns + cpu_ns(fake_threads);
    const int64_t fake_cpu_before = in_process.cpu_ns;
    const int64_t cpu_before = thread_cpu_ns();
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    auto accepted = broker.execute(kRunId, targets);
    const auto end = std::chrono::steady_clock::now();
    state.PauseTiming();
    own_cpu_ns += thread_cpu_ns() - cpu_before;
    total_ns += Nanoseconds(end - begin).count();
    fake_ns += in_process.wall_ns + cpu_ns(fake_threads) - fake_before;
    fake_cpu_ns += in_process.cpu_ns - fake_cpu_before;
    state.ResumeTiming();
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
  state.counters["fake_ms"] = per_rebalance_ms(fake_ns);
  state.counters["adapter_ms"] = per_rebalance_ms(total_ns - fake_ns);
  state.counters["adapter_cpu_ms"] = per_rebalance_ms(own_cpu_ns - fake_cpu_ns);
  set_log_level(spdlog::level::info);
}

NoSleeper& no_sleeper() {
  static NoSleeper sleeper;
  return sleeper;
}

void BM_RebalanceInProcess(benchmark::State& state) {
  run_rebalances(state,
                 [](FakeExchange& fake, ManualRateLimits& limits, InProcessFakeTime& in_process) {
                   return OkxBroker(std::make_unique<TimedFakeTransport>(fake, in_process),
                                    fake_exchange_credentials(fake), system_clock(), no_sleeper(),
                                    limits.limiter());
                 });
}
BENCHMARK(BM_RebalanceInProcess)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// The run engine's order journal as the adapter meets it: every order recorded in the store before
// it is sent, and its end once known; each a write of its own.
class StoreJournal final : public OrderJournal {
 public:
  StoreJournal(core::store::Store& store, std::string run_id)
      : store_(store), run_id_(std::move(run_id)) {}
  std::expected<void, std::string> sending(const Order& o) override {
    ++writes;
    ++orders;
    auto kept = store_.record_order(
        run_id_,
        core::store::RunOrder{std::string(o.client_order_id),
                              std::string(o.symbol),
                              std::string(o.inst_id),
                              std::string(o.side),
                              o.quantity,
                              {},
                              {},
                              {}},
        std::chrono::time_point_cast<Nanoseconds>(std::chrono::system_clock::now()));
    if (!kept) return std::unexpected(kept.error().text());
    return {};
  }
  void ended(std::string_view client_order_id, std::optional<std::string_view> ord_id,
             const Decimal& filled, const std::optional<Decimal>& coin_fee) override {
    ++writes;
    (void)store_.record_order_end(
        client_order_id, ord_id, filled, coin_fee,
        std::chrono::time_point_cast<Nanoseconds>(std::chrono::system_clock::now()));
  }
  uint64_t writes = 0;
  uint64_t orders = 0;

 private:
  core::store::Store& store_;
  std::string run_id_;
};

// The in-process rebalance with the journal in a real store (a file in a temporary folder): each
// iteration one run, its INTENT and RECONCILED rows written around the execution as the engine
// writes them. store_writes_per_order counts the journal's writes (the order before it is sent,
// its end); store_writes_per_run adds the run's INTENT and RECONCILED rows.
void BM_RebalanceInProcessJournaled(benchmark::State& state) {
  set_log_level(spdlog::level::off);
  const int n = static_cast<int>(state.range(0));
  FakeExchange fake;
  ManualRateLimits limits;
  limits.attach(fake);
  const auto targets = script_account(fake, n);
  const FakeAccount start = fake.with_account([](FakeAccount& a) { return a; });
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("morvik-rebalance-bench-{}-{}", ::getpid(), n);
  std::filesystem::create_directories(dir);
  auto store = core::store::Store::open(dir / "bench.db");
  if (!store) {
    state.SkipWithError(store.error().text().c_str());
    return;
  }
  InProcessFakeTime in_process;
  uint64_t requests = 0, journal_writes = 0, orders = 0, runs = 0;
  const auto now = [] {
    return std::chrono::time_point_cast<Nanoseconds>(std::chrono::system_clock::now());
  };
  for (auto _ : state) {
    state.PauseTiming();
    fake.with_account([&start](FakeAccount& a) { return a = start, 0; });
    fake.clear_requests();
    OkxBroker broker(std::make_unique<TimedFakeTransport>(fake, in_process),
                     fake_exchange_credentials(fake), system_clock(), no_sleeper(),
                     limits.limiter());
    // A run id of its own (and so a client-order-id prefix of its own) for every run.
    const std::string run_id = fmt::format("sha256:{:012x}{}", ++runs, std::string(52, 'a'));
    StoreJournal journal(*store, run_id);
    broker.client.set_order_journal(&journal);
    state.ResumeTiming();
    if (!store->append_intent(run_id, Date{}, targets, now())) {
      state.SkipWithError("intent");
      break;
    }
    auto accepted = broker.execute(run_id, targets);
    if (!store->mark_reconciled(run_id, now())) {
      state.SkipWithError("reconciled");
      break;
    }
    state.PauseTiming();
    if (!accepted) {
      state.SkipWithError(accepted.error().text().c_str());
      break;
    }
    requests += fake.request_count();
    journal_writes += journal.writes;
    orders += journal.orders;
    state.ResumeTiming();
  }
  state.counters["symbols"] = n;
  state.counters["requests_per_rebalance"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
  state.counters["orders_per_rebalance"] =
      benchmark::Counter(static_cast<double>(orders), benchmark::Counter::kAvgIterations);
  state.counters["store_writes_per_order"] =
      orders == 0 ? 0.0 : static_cast<double>(journal_writes) / static_cast<double>(orders);
  state.counters["store_writes_per_run"] =
      benchmark::Counter(static_cast<double>(journal_writes + 2 * state.iterations()),
                         benchmark::Counter::kAvgIterations);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  set_log_level(spdlog::level::info);
}
BENCHMARK(BM_RebalanceInProcessJournaled)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

OkxBroker loopback_broker(FakeExchange& fake, std::shared_ptr<RateLimiter> limiter) {
  auto transport = OkxHttpTransport::create(fake.base_url());
  if (!transport) throw std::runtime_error(transport.error().text());
  return OkxBroker(std::move(*transport), fake_exchange_credentials(fake), system_clock(),
                   no_sleeper(), std::move(limiter));
}

void BM_RebalanceOverLoopback(benchmark::State& state) {
  run_rebalances(state, [](FakeExchange& fake, ManualRateLimits& limits, InProcessFakeTime&) {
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
  static SystemSteadyTimeClock steady;
  run_rebalances(state, [](FakeExchange& fake, ManualRateLimits&, InProcessFakeTime&) {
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

// The reads of the reset of a run left open before a restart: the open orders of each of the run's
// n instruments, one page each, and three pages for the one instrument on which the user keeps a
// grid of 250 orders of their own; the fake and a fresh limiter on the steady clock, as above.
void BM_ResetOpenOrderReadsInRealTime(benchmark::State& state) {
  static SystemSteadyTimeClock steady;
  set_log_level(spdlog::level::off);
  const int n = static_cast<int>(state.range(0));
  FakeExchange fake;
  fake.set_rate_limit_clock(steady);
  const auto targets = script_account(fake, n);
  fake.add_open_orders(stock_token_inst_id(targets.front().symbol), 250);
  uint64_t requests = 0;
  for (auto _ : state) {
    fake.clear_requests();
    OkxBroker broker =
        loopback_broker(fake, std::make_shared<RateLimiter>(steady, thread_sleeper()));
    for (const OrderIntent& t : targets) {
      auto read = broker.client.pending_orders(broker.credentials, stock_token_inst_id(t.symbol));
      if (!read || !read->complete) {
        state.SkipWithError(read ? "incomplete" : read.error().text().c_str());
        break;
      }
    }
    requests += fake.request_count();
  }
  state.counters["symbols"] = n;
  state.counters["requests_per_reset"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
  state.counters["refused_for_limits"] = static_cast<double>(fake.rate_limited_count());
  set_log_level(spdlog::level::info);
}
BENCHMARK(BM_ResetOpenOrderReadsInRealTime)
    ->Arg(30)
    ->Arg(100)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
