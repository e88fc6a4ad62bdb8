// Exchange client hot spots: signing one request, and reading a balance reply of 50 currencies.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "brokers/okx/envelope.h"
#include "brokers/okx/queries.h"
#include "brokers/okx/signing.h"

namespace {

using namespace morvik::brokers::okx;

void BM_SignRequest(benchmark::State& state) {
  const std::string body =
      R"({"clOrdId":"mv0123456789ab01004521","instId":"XAAPL-USDT","ordType":"market",)"
      R"("side":"buy","sz":"1.5","tdMode":"cash","tgtCcy":"base_ccy"})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(sign_request("2024-03-05T07:08:09.123Z", "POST", "/api/v5/trade/order",
                                          body, "sk-bench-secret-0001"));
  }
}
BENCHMARK(BM_SignRequest);

std::string balance_reply(int currencies) {
  std::string details;
  for (int i = 0; i < currencies; ++i) {
    if (i) details += ",";
    details += fmt::format(
        R"({{"ccy":"XSYM{}","availBal":"{}.12345678","availEq":"{}.12345678",)"
        R"("frozenBal":"0.5","eqUsd":"{}.987654","cashBal":"{}.62345678","uTime":"1700000000000"}})",
        i, i + 1, i + 1, (i + 1) * 190, i + 1);
  }
  return fmt::format(
      R"({{"code":"0","msg":"","data":[{{"totalEq":"98765.4321","details":[{}]}}]}})", details);
}

void BM_ParseBalanceReply(benchmark::State& state) {
  const std::string body = balance_reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto data = parse_envelope(body);
    auto balance = parse_balance(*data);
    benchmark::DoNotOptimize(balance);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseBalanceReply)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
