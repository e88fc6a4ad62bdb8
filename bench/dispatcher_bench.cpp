// The dispatcher's round trip as the page host makes it: a command name and its arguments in,
// the reply's compact JSON text out. get_app_state (scheduler state, one try of the runner slot,
// the engine's phase) and get_portfolio (the engine's balance query over loopback to the fake
// exchange, the rows mapped to exact decimal texts), in microseconds per call. The exchange's
// request limits are left out on both sides: they would measure the limits, not the dispatcher.

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "app/shell/testing/command_world.h"
#include "brokers/okx/testing/fake_exchange_credentials.h"
#include "brokers/okx/testing/manual_rate_limits.h"

namespace morvik::shell {
namespace {

// A signed-in shell with a registered key, a recorded account and the engine in the slot.
std::unique_ptr<test::CommandWorld> configured_world() {
  auto w = std::make_unique<test::CommandWorld>();
  w->base.configure(true);
  w->base.exchange.set_balance(brokers::okx::stock_token_ccy("AAPL"), "5.000", "0", "500.00");
  w->base.exchange.set_balance(brokers::okx::stock_token_ccy("MSFT"), "10", "0", "500");
  w->base.exchange.set_total_eq("2010.00");
  w->base.exchange.set_rate_limits(false);
  auto transport = brokers::okx::OkxHttpTransport::create(w->base.exchange.base_url());
  auto client = core::SignalClient::create(w->base.signal.url(), SecretString("access-0"));
  if (!transport || !client) throw std::runtime_error("clients");
  auto engine = core::RebalanceRunner::create(
      w->base.dir.path() / "morvik.db",
      brokers::okx::OkxBroker(
          std::move(*transport), brokers::okx::test::fake_exchange_credentials(w->base.exchange),
          system_clock(), w->base.sleeper, brokers::okx::test::unpaced_limiter()),
      std::move(*client), w->base.signal.signer().public_key(),
      AccountMasked{"12345678", "okx", "1***8", "okx-api-key"});
  if (!engine) throw std::runtime_error(engine.error().text());
  auto slot = w->state.core->lock();
  if (!slot) throw std::runtime_error("slot");
  slot->replace(std::make_unique<core::RebalanceRunner>(std::move(*engine)));
  return w;
}

void round_trips(benchmark::State& state, const char* command) {
  auto w = configured_world();
  const Json args = Json::object();
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = invoke_handler(w->state, command, args);
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    std::string text = compact_json(*reply);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_GetAppState(benchmark::State& state) { round_trips(state, "get_app_state"); }
void BM_GetPortfolio(benchmark::State& state) { round_trips(state, "get_portfolio"); }

BENCHMARK(BM_GetAppState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetPortfolio)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace morvik::shell

BENCHMARK_MAIN();
