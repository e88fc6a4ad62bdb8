#include "app/core/artifact.h"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

#include "base/crypto.h"
#include "base/strict_json.h"

namespace morvik::core {
namespace {

constexpr std::array<JsonField, 7> kArtifactFields = {{
    {"schema_version"},
    {"strategy_id"},
    {"as_of"},
    {"effective_from"},
    {"holdings"},
    {"generated_at"},
    {"prev_artifact_hash", /*optional=*/true, /*optional_in_array=*/false},
}};
constexpr JsonRecordShape kArtifactShape{"struct ArtifactV1", kArtifactFields, true};

constexpr std::array<JsonField, 2> kHoldingsFields = {{{"symbol"}, {"target_weight"}}};
constexpr JsonRecordShape kHoldingsShape{"struct HoldingsEntry", kHoldingsFields, true};

constexpr std::string_view kDateTimeExpected = "an RFC 3339 formatted date and time string";

std::expected<HoldingsEntry, std::string> read_holding(const JsonNode& n) {
  auto fields = read_json_record(n, kHoldingsShape);
  if (!fields) return std::unexpected(fields.error());
  HoldingsEntry e;
  auto symbol = read_json_string(*(*fields)[0]);
  if (!symbol) return std::unexpected(symbol.error());
  e.symbol = std::string(*symbol);
  const JsonNode& w = *(*fields)[1];
  auto weight_text = read_json_string(w, "a decimal string");
  if (!weight_text) return std::unexpected(weight_text.error());
  auto weight = parse_decimal(*weight_text);
  if (!weight) return std::unexpected(json_invalid_string_value(w, "a decimal string"));
  e.target_weight = *weight;
  return e;
}

std::expected<ArtifactV1, std::string> read_artifact(const JsonNode& root) {
  auto fields = read_json_record(root, kArtifactShape);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  ArtifactV1 a;

  auto version = read_json_unsigned(*f[0], UINT32_MAX, "u32");
  if (!version) return std::unexpected(version.error());
  a.schema_version = static_cast<uint32_t>(*version);

  auto strategy = read_json_string(*f[1]);
  if (!strategy) return std::unexpected(strategy.error());
  a.strategy_id = std::string(*strategy);

  auto as_of = read_json_date(*f[2]);
  if (!as_of) return std::unexpected(as_of.error());
  a.as_of = *as_of;
  auto effective = read_json_date(*f[3]);
  if (!effective) return std::unexpected(effective.error());
  a.effective_from = *effective;

  const JsonNode& holdings = *f[4];
  if (holdings.kind != JsonNode::Kind::Array)
    return std::unexpected(json_invalid_type(holdings, "a sequence"));
  a.holdings.reserve(holdings.items.size());
  for (const JsonNode& item : holdings.items) {
    auto e = read_holding(item);
    if (!e) return std::unexpected(e.error());
    a.holdings.push_back(std::move(*e));
  }

  auto generated_text = read_json_string(*f[5], kDateTimeExpected);
  if (!generated_text) return std::unexpected(generated_text.error());
  auto generated = parse_rfc3339(*generated_text);
  if (!generated) return std::unexpected(json_invalid_string_value(*f[5], kDateTimeExpected));
  a.generated_at = *generated;

  if (f[6] != nullptr && f[6]->kind != JsonNode::Kind::Null) {
    auto prev = read_json_string(*f[6]);
    if (!prev) return std::unexpected(prev.error());
    a.prev_artifact_hash = std::string(*prev);
  }
  return a;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool has_artifact_hash_form(std::string_view text) {
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (char c : text.substr(7))
    if (!is_hex_digit(c)) return false;
  return true;
}

// The largest value the decimal type holds: shown as the sum when the exact sum does not fit.
Decimal decimal_max() { return *Decimal::from_parts(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false, 0); }

}  // namespace

ArtifactError ArtifactError::signature_invalid() { return {.kind = Kind::SignatureInvalid}; }
ArtifactError ArtifactError::schema_mismatch(std::string reader_message) {
  return {.kind = Kind::SchemaMismatch, .detail = std::move(reader_message)};
}
ArtifactError ArtifactError::unsupported_schema_version(uint32_t found) {
  return {.kind = Kind::UnsupportedSchemaVersion, .found_version = found};
}
ArtifactError ArtifactError::empty_holdings() { return {.kind = Kind::EmptyHoldings}; }
ArtifactError ArtifactError::empty_symbol() { return {.kind = Kind::EmptySymbol}; }
ArtifactError ArtifactError::duplicate_symbol(std::string symbol) {
  return {.kind = Kind::DuplicateSymbol, .detail = std::move(symbol)};
}
ArtifactError ArtifactError::non_positive_weight(std::string symbol) {
  return {.kind = Kind::NonPositiveWeight, .detail = std::move(symbol)};
}
ArtifactError ArtifactError::weight_sum_off(Decimal sum) {
  return {.kind = Kind::WeightSumOff, .sum = sum};
}
ArtifactError ArtifactError::prev_hash_format(std::string text) {
  return {.kind = Kind::PrevHashFormat, .detail = std::move(text)};
}
ArtifactError ArtifactError::chain_mismatch(std::string declared, std::string local_anchor) {
  return {.kind = Kind::ChainMismatch,
          .detail = std::move(declared),
          .local_anchor = std::move(local_anchor)};
}
ArtifactError ArtifactError::missing_prev_hash() { return {.kind = Kind::MissingPrevHash}; }
ArtifactError ArtifactError::rollback(Date effective_from, Date last_effective_from) {
  return {.kind = Kind::Rollback,
          .effective_from = effective_from,
          .last_effective_from = last_effective_from};
}
ArtifactError ArtifactError::not_yet_effective(Date effective_from) {
  return {.kind = Kind::NotYetEffective, .effective_from = effective_from};
}
ArtifactError ArtifactError::as_of_after_effective(Date as_of, Date effective_from) {
  return {.kind = Kind::AsOfAfterEffective, .effective_from = effective_from, .as_of = as_of};
}
ArtifactError ArtifactError::as_of_too_old(int64_t days, Date as_of, Date effective_from) {
  return {.kind = Kind::AsOfTooOld, .effective_from = effective_from, .as_of = as_of, .days = days};
}

std::string ArtifactError::text() const {
  switch (kind) {
    case Kind::SignatureInvalid:
      return "아티팩트 서명 검증 실패 (A1)";
    case Kind::SchemaMismatch:
      return fmt::format("아티팩트 JSON이 v1 스키마와 불일치: {}", detail);
    case Kind::UnsupportedSchemaVersion:
      return fmt::format("지원하지 않는 schema_version {} (지원: {})", found_version,
                         kSupportedSchemaVersion);
    case Kind::EmptyHoldings:
      return "holdings가 비어 있음 (A5)";
    case Kind::EmptySymbol:
      return "심볼이 빈 문자열 (A5)";
    case Kind::DuplicateSymbol:
      return fmt::format("중복 심볼 {} (A5)", detail);
    case Kind::NonPositiveWeight:
      return fmt::format("{} 비중이 0 이하 (A4)", detail);
    case Kind::WeightSumOff:
      return fmt::format("비중 합 {} ≠ 1 ± {} (A4)", sum.to_string(), kWeightSumTolerance);
    case Kind::PrevHashFormat:
      return fmt::format("prev_artifact_hash 형식 오류: {}", detail);
    case Kind::ChainMismatch:
      return fmt::format("체인 불일치 — 선언 {}, 로컬 앵커 {} (A6)", detail, local_anchor);
    case Kind::MissingPrevHash:
      return "로컬 앵커가 있는데 prev_artifact_hash가 없음 (A6)";
    case Kind::Rollback:
      return fmt::format("effective_from {}가 마지막 실행일 {}보다 과거임 — 롤백 거부 (A6)",
                         date_text(effective_from), date_text(last_effective_from));
    case Kind::NotYetEffective:
      return fmt::format("effective_from {} 미도래 — 보류(IDLE) (A3)", date_text(effective_from));
    case Kind::AsOfAfterEffective:
      return fmt::format("as_of {}가 effective_from {}보다 뒤임 (A7)", date_text(as_of),
                         date_text(effective_from));
    case Kind::AsOfTooOld:
      return fmt::format("as_of {}가 effective_from {}보다 {}일 오래됨 (허용: {}일, A7)",
                         date_text(as_of), date_text(effective_from), days, kAsOfAllowanceDays);
  }
  return "아티팩트 검증 실패";
}

std::string compute_artifact_hash(std::span<const uint8_t> bytes) {
  return "sha256:" + hex_lower(sha256(bytes));
}

std::string compute_artifact_hash(std::string_view bytes) {
  return compute_artifact_hash(as_bytes(bytes));
}

std::expected<std::string, ArtifactError> parse_prev_artifact_hash(std::string_view text) {
  if (!has_artifact_hash_form(text))
    return std::unexpected(ArtifactError::prev_hash_format(std::string(text)));
  return std::string(text);
}

std::expected<std::string, ArtifactError> parse_owned_prev_artifact_hash(std::string text) {
  if (!has_artifact_hash_form(text))
    return std::unexpected(ArtifactError::prev_hash_format(std::move(text)));
  return text;
}

std::expected<void, ArtifactError> check_as_of_age(Date as_of, Date effective_from) {
  if (effective_from < as_of)
    return std::unexpected(ArtifactError::as_of_after_effective(as_of, effective_from));
  const int64_t days = (effective_from - as_of).count();
  if (days > kAsOfAllowanceDays)
    return std::unexpected(ArtifactError::as_of_too_old(days, as_of, effective_from));
  return {};
}

std::expected<void, ArtifactError> check_chain(const std::optional<std::string>& prev_artifact_hash,
                                               const std::optional<std::string>& local_anchor) {
  if (!prev_artifact_hash) {
    if (local_anchor) return std::unexpected(ArtifactError::missing_prev_hash());
    return {};
  }
  auto declared = parse_prev_artifact_hash(*prev_artifact_hash);
  if (!declared) return std::unexpected(declared.error());
  if (local_anchor && *declared != *local_anchor)
    return std::unexpected(ArtifactError::chain_mismatch(std::move(*declared), *local_anchor));
  return {};
}

std::expected<ArtifactV1, std::string> parse_artifact_v1(std::string_view bytes) {
  auto root = parse_strict_json(bytes);
  if (!root) return std::unexpected(root.error());
  return read_artifact(*root);
}

std::expected<VerifiedArtifact, ArtifactError> verify_artifact(
    std::string_view payload, const ArtifactCheckContext& context) {
  // A1: strict Ed25519 over the exact bytes, before anything of the payload is read.
  if (!ed25519_verify_strict(context.signature, as_bytes(payload), context.verifying_key))
    return std::unexpected(ArtifactError::signature_invalid());

  auto parsed = parse_artifact_v1(payload);
  if (!parsed) return std::unexpected(ArtifactError::schema_mismatch(std::move(parsed.error())));
  ArtifactV1& a = *parsed;

  if (a.schema_version != kSupportedSchemaVersion)
    return std::unexpected(ArtifactError::unsupported_schema_version(a.schema_version));

  // A5: a non-empty list of distinct, non-empty symbols.
  if (a.holdings.empty()) return std::unexpected(ArtifactError::empty_holdings());
  std::unordered_set<std::string_view> seen;
  seen.reserve(a.holdings.size());
  for (const HoldingsEntry& e : a.holdings) {
    if (e.symbol.empty()) return std::unexpected(ArtifactError::empty_symbol());
    if (!seen.insert(e.symbol).second)
      return std::unexpected(ArtifactError::duplicate_symbol(e.symbol));
  }

  // A4: every weight positive, their exact sum within the tolerance of 1.
  for (const HoldingsEntry& e : a.holdings) {
    if (e.target_weight <= Decimal())
      return std::unexpected(ArtifactError::non_positive_weight(e.symbol));
  }
  Decimal sum;
  for (const HoldingsEntry& e : a.holdings) {
    auto next = sum.add(e.target_weight);
    // Positive weights whose sum leaves the decimal range are far from 1.
    if (!next) return std::unexpected(ArtifactError::weight_sum_off(decimal_max()));
    sum = *next;
  }
  static const Decimal kOne = Decimal::from_int(1);
  static const Decimal kTolerance = *Decimal::parse_plain(kWeightSumTolerance);
  auto diff = sum.sub(kOne);
  if (!diff || diff->abs() > kTolerance) return std::unexpected(ArtifactError::weight_sum_off(sum));

  // A6.
  if (auto chained = check_chain(a.prev_artifact_hash, context.local_anchor); !chained)
    return std::unexpected(std::move(chained.error()));

  // A3: effective today at the latest.
  if (a.effective_from > context.today)
    return std::unexpected(ArtifactError::not_yet_effective(a.effective_from));

  // A7.
  if (auto age = check_as_of_age(a.as_of, a.effective_from); !age)
    return std::unexpected(age.error());

  return VerifiedArtifact{std::move(a), compute_artifact_hash(payload)};
}

}  // namespace morvik::core
