// Fuzzes the artifact reader and verifier. Most inputs get a valid signature from a fixed test
// key, so that the reader and every rule after the signature are reached; the first byte also
// picks a local anchor, and inputs of 64 bytes or more are checked once more with their first
// 64 bytes as the signature over the rest.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "app/core/artifact.h"

namespace {

struct Key {
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  Key() {
    if (sodium_init() < 0) __builtin_trap();
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvik;
  using namespace morvik::core;
  static const Key key;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);

  ArtifactCheckContext ctx;
  ctx.verifying_key = key.pk;
  crypto_sign_detached(ctx.signature.data(), nullptr, data, size, key.sk.data());
  if (size > 0 && (data[0] & 1)) ctx.local_anchor = "sha256:" + std::string(64, 'a');
  ctx.today = *parse_date("2024-03-05");
  auto verified = verify_artifact(payload, ctx);
  if (verified) {
    if (verified->artifact.holdings.empty() || verified->artifact_hash.size() != 71)
      __builtin_trap();
  } else {
    (void)verified.error().text();
  }
  auto parsed = parse_artifact_v1(payload);
  if (parsed.has_value() !=
      (verified || verified.error().kind != ArtifactError::Kind::SchemaMismatch))
    __builtin_trap();

  if (size >= 64) {
    std::memcpy(ctx.signature.data(), data, 64);
    (void)verify_artifact(payload.substr(64), ctx);
  }
  return 0;
}
