// verify_artifact on a signed artifact of 10 and of 100 holdings: signature, reading and rules.
#include <benchmark/benchmark.h>

#include <string>

#include "app/core/artifact.h"
#include "testing/fake_signal_server.h"

namespace {

using morvik::core::ArtifactCheckContext;

void BM_VerifyArtifact(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  morvik::test::ArtifactSpec artifact_spec;
  artifact_spec.holdings.clear();
  // Weights of 1/n, the last one taking the rest, so that the sum is exactly 1.
  const int unit = 1'000'000 / n;
  for (int i = 0; i < n; ++i) {
    const int w = i + 1 < n ? unit : 1'000'000 - unit * (n - 1);
    artifact_spec.holdings.emplace_back(
        "SYM" + std::to_string(i) + "X-USDT",
        "0." + std::string(6 - std::to_string(w).size(), '0') + std::to_string(w));
  }
  artifact_spec.prev_artifact_hash = "sha256:" + std::string(64, 'e');
  const std::string payload = morvik::test::artifact_payload(artifact_spec);
  morvik::test::ArtifactSigner signer;
  const ArtifactCheckContext ctx{signer.public_key(), signer.sign(payload),
                                 artifact_spec.prev_artifact_hash,
                                 *morvik::parse_date("2024-03-05")};
  if (!morvik::core::verify_artifact(payload, ctx)) {
    state.SkipWithError("the benchmark artifact does not verify");
    return;
  }
  for (auto _ : state) {
    auto r = morvik::core::verify_artifact(payload, ctx);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_VerifyArtifact)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
