#include "app/core/artifact.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "base/crypto.h"
#include "testing/fake_signal_server.h"

namespace morvik::core {
namespace {

using morvik::test::artifact_payload;
using morvik::test::ArtifactSigner;
using morvik::test::ArtifactSpec;

Date day(std::string_view text) { return *parse_date(text); }

template <size_t N>
std::array<uint8_t, N> from_hex(std::string_view hex) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(hex.size(), 2 * N);
  for (size_t i = 0; i < N; ++i)
    out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

std::string bytes_from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

class ArtifactTest : public testing::Test {
 protected:
  ArtifactCheckContext context(std::string_view payload,
                               std::optional<std::string> anchor = std::nullopt,
                               Date today = day("2024-03-05")) const {
    return ArtifactCheckContext{signer.public_key(), signer.sign(payload), std::move(anchor),
                                today};
  }
  std::expected<VerifiedArtifact, ArtifactError> check(
      const std::string& payload, std::optional<std::string> anchor = std::nullopt,
      Date today = day("2024-03-05")) const {
    return verify_artifact(payload, context(payload, std::move(anchor), today));
  }
  std::expected<VerifiedArtifact, ArtifactError> check(
      const ArtifactSpec& artifact_spec, std::optional<std::string> anchor = std::nullopt,
      Date today = day("2024-03-05")) const {
    return check(artifact_payload(artifact_spec), std::move(anchor), today);
  }
  // The display text of the failure, or "ok".
  std::string outcome(const ArtifactSpec& artifact_spec,
                      std::optional<std::string> anchor = std::nullopt,
                      Date today = day("2024-03-05")) const {
    auto r = check(artifact_spec, std::move(anchor), today);
    return r ? "ok" : r.error().text();
  }

  ArtifactSigner signer;
};

// RFC 8032, section 7.1 (Ed25519), tests 1 to 3: secret key (seed), public key, message,
// signature.
struct Rfc8032Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
const Rfc8032Vector kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST_F(ArtifactTest, Rfc8032VectorsPassTheSignatureRule) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    const auto key = from_hex<32>(v.public_key);
    const auto sig = from_hex<64>(v.signature);
    const std::string message = bytes_from_hex(v.message);
    // The fake's signer derives the same key pair and signature from the seed.
    ArtifactSigner from_seed(from_hex<32>(v.seed));
    EXPECT_EQ(from_seed.public_key(), key);
    EXPECT_EQ(from_seed.sign(message), sig);

    EXPECT_TRUE(ed25519_verify_strict(sig, as_bytes(message), key));
    // The signature rule passes; the message is no artifact, so the schema rule fails next.
    auto r =
        verify_artifact(message, ArtifactCheckContext{key, sig, std::nullopt, day("2024-03-05")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ArtifactError::Kind::SchemaMismatch) << r.error().text();

    auto bad = sig;
    bad[0] ^= 1;
    r = verify_artifact(message, ArtifactCheckContext{key, bad, std::nullopt, day("2024-03-05")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "아티팩트 서명 검증 실패 (A1)");
  }
}

// L, the order of the base point, little-endian.
constexpr std::string_view kGroupOrderLe =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// The neutral element (0, 1): a point of small order.
constexpr std::string_view kIdentityPoint =
    "0100000000000000000000000000000000000000000000000000000000000000";

TEST_F(ArtifactTest, NonCanonicalScalarIsRefused) {
  const std::string payload = artifact_payload({});
  auto ctx = context(payload);
  ASSERT_TRUE(verify_artifact(payload, ctx));
  // S + L verifies under a reducing verifier, since S + L = S (mod L); it is refused here.
  const auto l = from_hex<32>(kGroupOrderLe);
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = ctx.signature[32 + i] + l[i] + carry;
    ctx.signature[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  auto r = verify_artifact(payload, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ArtifactError::Kind::SignatureInvalid);
}

TEST_F(ArtifactTest, SmallOrderCommitmentIsRefusedThoughTheEquationHolds) {
  // With R the neutral element, S = k * a makes [S]B = R + [k]A hold exactly: a verifier that
  // only checks the equation accepts it.
  const std::array<uint8_t, 32> seed = from_hex<32>(kRfc8032[0].seed);
  ArtifactSigner own(seed);
  const std::string payload = artifact_payload({});
  const auto r_point = from_hex<32>(kIdentityPoint);

  std::array<uint8_t, 64> h{};
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::array<uint8_t, 64> wide{};
  std::memcpy(wide.data(), h.data(), 32);
  std::array<uint8_t, 32> a{};
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());

  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r_point.data(), 32);
  crypto_hash_sha512_update(&st, own.public_key().data(), 32);
  crypto_hash_sha512_update(&st, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  std::array<uint8_t, 64> k_wide{};
  crypto_hash_sha512_final(&st, k_wide.data());
  std::array<uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), k_wide.data());
  std::array<uint8_t, 32> s{};
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());

  std::array<uint8_t, 32> sb{}, ka{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), s.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), own.public_key().data()), 0);
  ASSERT_EQ(sb, ka) << "the forged signature satisfies the verification equation";

  Ed25519Signature sig{};
  std::memcpy(sig.data(), r_point.data(), 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  auto r = verify_artifact(
      payload, ArtifactCheckContext{own.public_key(), sig, std::nullopt, day("2024-03-05")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ArtifactError::Kind::SignatureInvalid);
}

TEST_F(ArtifactTest, SmallOrderKeyIsRefused) {
  // Key, R = the neutral element and S = 0 satisfy the equation for every message.
  const auto key = from_hex<32>(kIdentityPoint);
  Ed25519Signature sig{};
  std::memcpy(sig.data(), key.data(), 32);
  const std::string payload = artifact_payload({});
  auto r =
      verify_artifact(payload, ArtifactCheckContext{key, sig, std::nullopt, day("2024-03-05")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ArtifactError::Kind::SignatureInvalid);
  EXPECT_FALSE(ed25519_public_key_valid(key));
}

TEST_F(ArtifactTest, SignatureCoversTheExactBytes) {
  const std::string payload = artifact_payload({});
  ASSERT_TRUE(check(payload));

  // Signed with other white space.
  std::string spaced = payload;
  spaced.insert(1, " ");
  auto r = verify_artifact(spaced, context(payload));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "아티팩트 서명 검증 실패 (A1)");

  // Bytes added after signing fail the signature first.
  r = verify_artifact(payload + " {}", context(payload));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ArtifactError::Kind::SignatureInvalid);

  // A correctly signed second value fails the schema rule.
  r = check(payload + " {}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ArtifactError::Kind::SchemaMismatch);
  EXPECT_EQ(r.error().text(),
            "아티팩트 JSON이 v1 스키마와 불일치: trailing characters at line 1 column " +
                std::to_string(payload.size() + 2));

  // Trailing white space of the four JSON kinds passes.
  EXPECT_TRUE(check(payload + " \t\r\n"));
}

TEST_F(ArtifactTest, VerifiedArtifactHoldsTheFieldsAndTheHash) {
  ArtifactSpec artifact_spec;
  artifact_spec.holdings = {
      {"MSFTX-USDT", "0.25"}, {"AAPLX-USDT", "5e-1"}, {"NVDAX-USDT", "0.250"}};
  artifact_spec.prev_artifact_hash = "sha256:" + std::string(64, 'a');
  const std::string payload = artifact_payload(artifact_spec);
  auto r = check(payload, artifact_spec.prev_artifact_hash);
  ASSERT_TRUE(r) << r.error().text();
  const ArtifactV1& a = r->artifact;
  EXPECT_EQ(a.schema_version, 1u);
  EXPECT_EQ(a.strategy_id, "composite_equal_k10");
  EXPECT_EQ(a.as_of, day("2024-03-04"));
  EXPECT_EQ(a.effective_from, day("2024-03-05"));
  ASSERT_EQ(a.holdings.size(), 3u);
  EXPECT_EQ(a.holdings[0].symbol, "MSFTX-USDT") << "server order is kept";
  EXPECT_EQ(a.holdings[1].target_weight, *Decimal::parse_plain("0.5"));
  EXPECT_EQ(a.holdings[2].target_weight.to_string(), "0.250") << "the scale is kept";
  EXPECT_EQ(a.generated_at, *parse_rfc3339("2024-03-04T21:00:00Z"));
  EXPECT_EQ(a.prev_artifact_hash, artifact_spec.prev_artifact_hash);
  EXPECT_EQ(r->artifact_hash, compute_artifact_hash(payload));
}

TEST_F(ArtifactTest, HashIsOverTheBytesAsReceived) {
  EXPECT_EQ(compute_artifact_hash(std::string_view("abc")),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string h = compute_artifact_hash(std::string_view(""));
  EXPECT_EQ(h, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(h.size(), 71u);
  EXPECT_NE(compute_artifact_hash(std::string_view("{\"a\":1}")),
            compute_artifact_hash(std::string_view("{ \"a\":1}")));
}

TEST_F(ArtifactTest, EachRuleHasItsOwnText) {
  const std::string anchor = "sha256:" + std::string(64, 'b');
  struct Case {
    const char* name;
    ArtifactSpec artifact_spec;
    std::optional<std::string> anchor;
    std::string expected;
  };
  auto with = [](auto change) {
    ArtifactSpec s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"version 2", with([](ArtifactSpec& s) { s.schema_version = 2; }), std::nullopt,
       "지원하지 않는 schema_version 2 (지원: 1)"},
      {"no holdings", with([](ArtifactSpec& s) { s.holdings.clear(); }), std::nullopt,
       "holdings가 비어 있음 (A5)"},
      {"empty symbol", with([](ArtifactSpec& s) {
         s.holdings = {{"AAPLX-USDT", "0.5"}, {"", "0.5"}};
       }),
       std::nullopt, "심볼이 빈 문자열 (A5)"},
      {"duplicate before weight", with([](ArtifactSpec& s) {
         s.holdings = {{"AAPLX-USDT", "0"}, {"AAPLX-USDT", "1"}};
       }),
       std::nullopt, "중복 심볼 AAPLX-USDT (A5)"},
      {"zero weight", with([](ArtifactSpec& s) {
         s.holdings = {{"AAPLX-USDT", "0"}, {"TSLAX-USDT", "1"}};
       }),
       std::nullopt, "AAPLX-USDT 비중이 0 이하 (A4)"},
      {"negative weight", with([](ArtifactSpec& s) {
         s.holdings = {{"AAPLX-USDT", "1.5"}, {"TSLAX-USDT", "-0.5"}};
       }),
       std::nullopt, "TSLAX-USDT 비중이 0 이하 (A4)"},
      {"sum 0.999", with([](ArtifactSpec& s) {
         s.holdings = {{"A", "0.333"}, {"B", "0.333"}, {"C", "0.333"}};
       }),
       std::nullopt, "비중 합 0.999 ≠ 1 ± 0.0001 (A4)"},
      {"sum 1.00011", with([](ArtifactSpec& s) {
         s.holdings = {{"A", "0.5"}, {"B", "0.50011"}};
       }),
       std::nullopt, "비중 합 1.00011 ≠ 1 ± 0.0001 (A4)"},
      {"sum past the decimal range", with([](ArtifactSpec& s) {
         s.holdings = {{"A", "79228162514264337593543950335"}, {"B", "1"}};
       }),
       std::nullopt, "비중 합 79228162514264337593543950335 ≠ 1 ± 0.0001 (A4)"},
      {"prev hash form", with([](ArtifactSpec& s) { s.prev_artifact_hash = "sha256:xyz"; }),
       std::nullopt, "prev_artifact_hash 형식 오류: sha256:xyz"},
      {"prev hash 63 digits",
       with([](ArtifactSpec& s) { s.prev_artifact_hash = "sha256:" + std::string(63, 'a'); }),
       std::nullopt, "prev_artifact_hash 형식 오류: sha256:" + std::string(63, 'a')},
      {"chain mismatch",
       with([](ArtifactSpec& s) { s.prev_artifact_hash = "sha256:" + std::string(64, 'c'); }),
       anchor,
       "체인 불일치 — 선언 sha256:" + std::string(64, 'c') + ", 로컬 앵커 " + anchor + " (A6)"},
      {"chain differs only in case",
       with([](ArtifactSpec& s) { s.prev_artifact_hash = "sha256:" + std::string(64, 'B'); }),
       anchor,
       "체인 불일치 — 선언 sha256:" + std::string(64, 'B') + ", 로컬 앵커 " + anchor + " (A6)"},
      {"anchor but no prev hash", ArtifactSpec{}, anchor,
       "로컬 앵커가 있는데 prev_artifact_hash가 없음 (A6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.artifact_spec, c.anchor), c.expected);
  }
  // Weights within the tolerance, the edge included.
  for (const char* w : {"0.33333", "0.3333"}) {
    SCOPED_TRACE(w);
    EXPECT_EQ(outcome(with([&](ArtifactSpec& s) {
                s.holdings = {{"A", w}, {"B", w}, {"C", w}};
              })),
              "ok");
  }
  // First artifact of a strategy: no prev hash, no anchor; a capital-letter prev hash passes
  // the form check without an anchor.
  EXPECT_EQ(outcome(ArtifactSpec{}), "ok");
  EXPECT_EQ(outcome(with(
                [](ArtifactSpec& s) { s.prev_artifact_hash = "sha256:" + std::string(64, 'F'); })),
            "ok");
}

TEST_F(ArtifactTest, DateRulesAtTheirEdges) {
  struct Case {
    const char* today;
    const char* as_of;
    const char* effective_from;
    std::string expected;
  };
  const Case cases[] = {
      {"2024-03-05", "2024-03-05", "2024-03-05", "ok"},
      {"2024-03-05", "2024-03-04", "2024-03-05", "ok"},
      {"2024-03-05", "2024-03-03", "2024-03-05",
       "as_of 2024-03-03가 effective_from 2024-03-05보다 2일 오래됨 (허용: 1일, A7)"},
      {"2024-03-05", "2024-03-06", "2024-03-05",
       "as_of 2024-03-06가 effective_from 2024-03-05보다 뒤임 (A7)"},
      {"2024-03-05", "2024-03-05", "2024-03-06",
       "effective_from 2024-03-06 미도래 — 보류(IDLE) (A3)"},
      {"2024-03-05", "2024-03-04", "2024-03-04", "ok"},
      {"2024-01-01", "2023-12-31", "2024-01-01", "ok"},
      // 2024 is a leap year: from 28 February to 1 March is two days.
      {"2024-03-01", "2024-02-28", "2024-03-01",
       "as_of 2024-02-28가 effective_from 2024-03-01보다 2일 오래됨 (허용: 1일, A7)"},
      {"2024-03-05", "2024-02-04", "2024-03-05",
       "as_of 2024-02-04가 effective_from 2024-03-05보다 30일 오래됨 (허용: 1일, A7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.as_of) + " / " + c.effective_from + " on " + c.today);
    ArtifactSpec artifact_spec;
    artifact_spec.as_of = c.as_of;
    artifact_spec.effective_from = c.effective_from;
    EXPECT_EQ(outcome(artifact_spec, std::nullopt, day(c.today)), c.expected);
  }
}

TEST_F(ArtifactTest, SchemaMismatchesCarryTheReadersMessage) {
  const std::string base = artifact_payload({});
  struct Case {
    const char* name;
    std::string payload;
    std::string message;
  };
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  const Case cases[] = {
      {"weight as number", replace(R"("target_weight":"0.5")", R"("target_weight":0.5)"),
       "invalid type: floating point `0.5`, expected a decimal string at line 1 column 162"},
      {"weight not a decimal", replace(R"("target_weight":"0.5")", R"("target_weight":"half")"),
       "invalid value: string \"half\", expected a decimal string at line 1 column 164"},
      {"unknown key", replace(R"({"schema_version")", R"({"note":"x","schema_version")"),
       "unknown field `note`, expected one of `schema_version`, `strategy_id`, `as_of`, "
       "`effective_from`, `holdings`, `generated_at`, `prev_artifact_hash` at line 1 column 7"},
      {"unknown holdings key", replace(R"({"symbol")", R"({"qty":"1","symbol")"),
       "unknown field `qty`, expected `symbol` or `target_weight` at line 1 column 125"},
      {"duplicate key",
       replace(R"({"schema_version":1)", R"({"schema_version":1,"schema_version":1)"),
       "duplicate field `schema_version` at line 1 column 36"},
      {"missing key", replace(R"("strategy_id":"composite_equal_k10",)", ""),
       "missing field `strategy_id` at line 1 column "},
      {"impossible date", replace(R"("as_of":"2024-03-04")", R"("as_of":"2024-02-30")"),
       "invalid value: string \"2024-02-30\", expected a formatted date string at line 1 column "},
      {"date as number", replace(R"("as_of":"2024-03-04")", R"("as_of":20240304)"),
       "invalid type: integer `20240304`, expected a formatted date string at line 1 column "},
      {"generated_at not RFC 3339",
       replace(R"("2024-03-04T21:00:00+00:00")", R"("2024-03-04 21:00")"),
       "invalid value: string \"2024-03-04 21:00\", expected an RFC 3339 formatted date and time "
       "string at line 1 column "},
      {"holdings not a list",
       R"({"schema_version":1,"strategy_id":"s","as_of":"2024-03-04",)"
       R"("effective_from":"2024-03-05","holdings":{},"generated_at":"2024-03-04T21:00:00Z"})",
       "invalid type: map, expected a sequence at line 1 column "},
      {"version negative", replace(R"("schema_version":1)", R"("schema_version":-1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {"version past 32 bits", replace(R"("schema_version":1)", R"("schema_version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {"version fraction", replace(R"("schema_version":1)", R"("schema_version":1.0)"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column "},
      {"not an object", "\"artifact\"",
       "invalid type: string, expected struct ArtifactV1 at line 1 column 10"},
      {"holding not an object", replace(R"([{"symbol")", R"([7,{"symbol")"),
       "invalid type: integer `7`, expected struct HoldingsEntry at line 1 column "},
      {"prev hash a number",
       replace(R"("generated_at")", R"("prev_artifact_hash":5,"generated_at")"),
       "invalid type: integer `5`, expected a string at line 1 column "},
      {"syntax", "{\"schema_version\":1,", "at line 1 column 20"},
      {"empty", "", "at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.payload);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, ArtifactError::Kind::SchemaMismatch) << r.error().text();
    const std::string prefix = "아티팩트 JSON이 v1 스키마와 불일치: ";
    ASSERT_TRUE(r.error().text().starts_with(prefix));
    const std::string message = r.error().text().substr(prefix.size());
    if (c.message.ends_with("column ") || c.message.empty()) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else if (c.message.starts_with("at line")) {
      EXPECT_TRUE(message.ends_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

TEST_F(ArtifactTest, ArrayFormsAreAccepted) {
  const std::string payload =
      R"([1,"value_tilt_k10","2024-03-04","2024-03-05",[["AAPLX-USDT","0.6"],)"
      R"({"symbol":"TSLAX-USDT","target_weight":"0.4"}],"2024-03-05T06:00:00+09:00",null])";
  auto r = check(payload);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->artifact.strategy_id, "value_tilt_k10");
  EXPECT_EQ(r->artifact.holdings[0].symbol, "AAPLX-USDT");
  EXPECT_EQ(r->artifact.generated_at, *parse_rfc3339("2024-03-04T21:00:00Z")) << "read as UTC";
  EXPECT_FALSE(r->artifact.prev_artifact_hash);

  // The array form needs all seven values, the last one included.
  const std::string six =
      R"([1,"value_tilt_k10","2024-03-04","2024-03-05",[["AAPLX-USDT","1"]],"2024-03-04T21:00:00Z"])";
  r = check(six);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail,
            "invalid length 6, expected struct ArtifactV1 with 7 elements at line 1 column 90");
  r = check(R"([1,"s","2024-03-04","2024-03-05",[["AAPLX-USDT"]],"2024-03-04T21:00:00Z",null])");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with(
      "invalid length 1, expected struct HoldingsEntry with 2 elements at line 1 column"))
      << r.error().detail;
}

TEST_F(ArtifactTest, NestingDeeperThan128IsRefused) {
  // Inside the holdings list: 128 levels pass the reader (and fail as the wrong type), 129 do
  // not.
  auto nested = [](int depth) {
    // "holdings":[ is level 2, so depth - 2 more levels.
    std::string inner = std::string(depth - 2, '[') + std::string(depth - 2, ']');
    return R"({"schema_version":1,"strategy_id":"s","as_of":"2024-03-04","effective_from":"2024-03-05","holdings":[)" +
           inner + R"(],"generated_at":"2024-03-04T21:00:00Z"})";
  };
  auto r = check(nested(128));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("invalid length 1, expected struct HoldingsEntry"))
      << r.error().detail;
  r = check(nested(129));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("recursion limit exceeded")) << r.error().detail;
}

TEST(ArtifactHelpersTest, PrevHashFormAndAsOfAge) {
  const std::string good =
      "sha256:" + std::string(32, '0') + std::string(16, 'a') + std::string(16, 'F');
  EXPECT_EQ(parse_prev_artifact_hash(good).value(), good);
  EXPECT_EQ(parse_owned_prev_artifact_hash(good).value(), good);
  for (std::string bad : std::vector<std::string>{
           "", "sha256:", "SHA256:" + std::string(64, 'a'), "sha256:" + std::string(65, 'a'),
           "sha256:" + std::string(63, 'a') + "g", "sha256 " + std::string(64, 'a')}) {
    SCOPED_TRACE(bad);
    auto r = parse_prev_artifact_hash(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ArtifactError::prev_hash_format(bad));
    EXPECT_EQ(parse_owned_prev_artifact_hash(bad).error(), ArtifactError::prev_hash_format(bad));
  }
  EXPECT_TRUE(check_as_of_age(day("2024-03-04"), day("2024-03-05")));
  EXPECT_EQ(check_as_of_age(day("2024-03-01"), day("2024-03-05")).error(),
            ArtifactError::as_of_too_old(4, day("2024-03-01"), day("2024-03-05")));
  // Raised by the run engine, never by verify_artifact; its text is defined here.
  EXPECT_EQ(ArtifactError::rollback(day("2024-03-04"), day("2024-03-05")).text(),
            "effective_from 2024-03-04가 마지막 실행일 2024-03-05보다 과거임 — 롤백 거부 (A6)");
}

}  // namespace
}  // namespace morvik::core
