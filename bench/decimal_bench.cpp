// Cost of the Decimal operations on typical exchange values and on full-width ones.

#include <benchmark/benchmark.h>

#include "base/decimal.h"

namespace {

using morvik::Decimal;

const Decimal kPrice = *Decimal::parse_plain("187.2345");
const Decimal kQty = *Decimal::parse_plain("0.53712");
const Decimal kWide = *Decimal::parse_plain("7.9228162514264337593543950335");
const Decimal kThird = *Decimal::parse_plain("3.0000000000000000000000000001");

void BM_ParseDecimal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(morvik::parse_decimal("187.23450000"));
}
BENCHMARK(BM_ParseDecimal);

void BM_ParseDecimalExponent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(morvik::parse_decimal("1.87234567e-21"));
}
BENCHMARK(BM_ParseDecimalExponent);

void BM_DecimalText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(morvik::decimal_text(kPrice));
}
BENCHMARK(BM_DecimalText);

void BM_Add(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kPrice.add(kQty));
}
BENCHMARK(BM_Add);

void BM_MulTypical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kPrice.mul(kQty));
}
BENCHMARK(BM_MulTypical);

void BM_MulFullWidth(benchmark::State& state) {  // 56 fractional digits rounded to fit
  for (auto _ : state) benchmark::DoNotOptimize(kWide.mul(kThird));
}
BENCHMARK(BM_MulFullWidth);

void BM_DivTypical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kQty.div(kPrice));
}
BENCHMARK(BM_DivTypical);

void BM_DivFullWidth(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kWide.div(kThird));
}
BENCHMARK(BM_DivFullWidth);

void BM_FloorToStep(benchmark::State& state) {
  const Decimal step = *Decimal::parse_plain("0.001");
  for (auto _ : state) benchmark::DoNotOptimize(kQty.floor_to_step(step));
}
BENCHMARK(BM_FloorToStep);

void BM_Compare(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kPrice < kQty);
}
BENCHMARK(BM_Compare);

}  // namespace

BENCHMARK_MAIN();
