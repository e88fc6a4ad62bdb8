#pragma once
// The signed strategy artifact: its JSON format, its hash, and the check that turns the exact
// payload bytes and their Ed25519 signature into a verified artifact or the first broken rule.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/time.h"

namespace morvik::core {

// One target of the portfolio: an exchange symbol and its weight, kept at the scale it was
// written with.
struct HoldingsEntry {
  std::string symbol;
  Decimal target_weight;
  friend bool operator==(const HoldingsEntry&, const HoldingsEntry&) = default;
};

// The artifact, version 1: one strategy's dated target portfolio, linked to its predecessor.
struct ArtifactV1 {
  uint32_t schema_version = 0;
  std::string strategy_id;
  Date as_of{};
  Date effective_from{};
  std::vector<HoldingsEntry> holdings;  // in the order the run keeps
  UtcTime generated_at{};
  std::optional<std::string> prev_artifact_hash;
  friend bool operator==(const ArtifactV1&, const ArtifactV1&) = default;
};

// An artifact that passed every check, with the hash of its payload bytes.
struct VerifiedArtifact {
  ArtifactV1 artifact;
  std::string artifact_hash;
};

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// What a payload is checked against besides its own bytes.
struct ArtifactCheckContext {
  Ed25519PublicKey verifying_key{};
  Ed25519Signature signature{};
  std::optional<std::string> local_anchor;  // chain anchor of the artifact's strategy
  Date today{};                             // UTC date of the cycle's time
};

// Why an artifact is refused. Each kind fills only the fields its text names.
struct ArtifactError {
  enum class Kind {
    SignatureInvalid,
    SchemaMismatch,
    UnsupportedSchemaVersion,
    EmptyHoldings,
    EmptySymbol,
    DuplicateSymbol,
    NonPositiveWeight,
    WeightSumOff,
    PrevHashFormat,
    ChainMismatch,
    MissingPrevHash,
    Rollback,
    NotYetEffective,
    AsOfAfterEffective,
    AsOfTooOld,
  };

  Kind kind = Kind::SignatureInvalid;
  // SchemaMismatch: the reader's message; DuplicateSymbol, NonPositiveWeight: the symbol;
  // PrevHashFormat: the offending text; ChainMismatch: the declared hash.
  std::string detail;
  std::string local_anchor;  // ChainMismatch
  uint32_t found_version = 0;
  Decimal sum;  // WeightSumOff
  Date effective_from{};
  Date last_effective_from{};  // Rollback
  Date as_of{};
  int64_t days = 0;  // AsOfTooOld

  static ArtifactError signature_invalid();
  static ArtifactError schema_mismatch(std::string reader_message);
  static ArtifactError unsupported_schema_version(uint32_t found);
  static ArtifactError empty_holdings();
  static ArtifactError empty_symbol();
  static ArtifactError duplicate_symbol(std::string symbol);
  static ArtifactError non_positive_weight(std::string symbol);
  static ArtifactError weight_sum_off(Decimal sum);
  static ArtifactError prev_hash_format(std::string text);
  static ArtifactError chain_mismatch(std::string declared, std::string local_anchor);
  static ArtifactError missing_prev_hash();
  static ArtifactError rollback(Date effective_from, Date last_effective_from);
  static ArtifactError not_yet_effective(Date effective_from);
  static ArtifactError as_of_after_effective(Date as_of, Date effective_from);
  static ArtifactError as_of_too_old(int64_t days, Date as_of, Date effective_from);

  // The display text, e.g. "holdings가 비어 있음 (A5)".
  std::string text() const;
  friend bool operator==(const ArtifactError&, const ArtifactError&) = default;
};

inline constexpr uint32_t kSupportedSchemaVersion = 1;
// |sum of weights - 1| may be at most this much (exactly this much passes).
inline constexpr std::string_view kWeightSumTolerance = "0.0001";
// as_of may lie this many days before effective_from, no more.
inline constexpr int64_t kAsOfAllowanceDays = 1;

// Checks the payload in this order: signature (A1), schema and version, holdings (A5), weights
// (A4), chain (A6), effective date (A3), as_of age (A7). The first failure is the result. Nothing
// of the payload is read before its signature has been checked.
std::expected<VerifiedArtifact, ArtifactError> verify_artifact(std::string_view payload,
                                                               const ArtifactCheckContext& context);

// "sha256:" and the 64 lowercase hexadecimal digits of the SHA-256 of the bytes as given.
std::string compute_artifact_hash(std::span<const uint8_t> bytes);
std::string compute_artifact_hash(std::string_view bytes);

// A copy of the text when it is "sha256:" and 64 hexadecimal digits (either case), else
// PrevHashFormat with the text.
std::expected<std::string, ArtifactError> parse_prev_artifact_hash(std::string_view text);
// The same on a text it takes over.
std::expected<std::string, ArtifactError> parse_owned_prev_artifact_hash(std::string text);

// A6: the declared predecessor has the hash form and, with a local anchor, equals it.
std::expected<void, ArtifactError> check_chain(const std::optional<std::string>& prev_artifact_hash,
                                               const std::optional<std::string>& local_anchor);

// as_of must not lie after the effective date, nor two or more days before it.
std::expected<void, ArtifactError> check_as_of_age(Date as_of, Date effective_from);

// Reads the payload as ArtifactV1 (keys that are not listed are refused); the error is the
// reader's message ending with the line and column.
std::expected<ArtifactV1, std::string> parse_artifact_v1(std::string_view bytes);

}  // namespace morvik::core
