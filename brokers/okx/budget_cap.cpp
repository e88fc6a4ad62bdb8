#include "brokers/okx/budget_cap.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/utf8.h"

namespace morvik::brokers::okx {
namespace {

// The separators of digit groups, after folding: the comma and four spaces. The three spaces
// beyond U+0020 stand for themselves as control bytes that no typed text keeps (folding turns
// every control character into kOther), so that one separator can be told from another.
constexpr char kNoBreakSpace = '\x01';  // U+00A0
constexpr char kThinSpace = '\x02';     // U+2009
constexpr char kNarrowSpace = '\x03';   // U+202F
constexpr char kOther = '\x7f';         // any character that no amount holds

bool is_space_separator(char c) {
  return c == ' ' || c == kNoBreakSpace || c == kThinSpace || c == kNarrowSpace;
}
bool is_separator(char c) { return c == ',' || is_space_separator(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text with full-width forms as ASCII, the separator spaces as above, printable ASCII as it
// is and every other character as kOther (one per byte).
std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = [&](size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    if (b(0) >= 0x20 && b(0) < 0x7f) {
      out += static_cast<char>(b(0));
      i += 1;
    } else if (b(0) == 0xEF && b(1) == 0xBC && b(2) >= 0x81 && b(2) <= 0xBF) {  // U+FF01..FF3F
      out += static_cast<char>(0x21 + (b(2) - 0x81));
      i += 3;
    } else if (b(0) == 0xEF && b(1) == 0xBD && b(2) >= 0x80 && b(2) <= 0x9E) {  // U+FF40..FF5E
      out += static_cast<char>(0x60 + (b(2) - 0x80));
      i += 3;
    } else if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) {  // U+3000
      out += ' ';
      i += 3;
    } else if (b(0) == 0xC2 && b(1) == 0xA0) {
      out += kNoBreakSpace;
      i += 2;
    } else if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0x89 || b(2) == 0xAF)) {
      out += b(2) == 0x89 ? kThinSpace : kNarrowSpace;
      i += 3;
    } else {
      out += kOther;
      i += 1;
    }
  }
  return out;
}

// Drops a trailing unit "USDT" (any case) and the spaces before it.
void drop_unit(std::string& s) {
  constexpr std::string_view kUnit = "usdt";
  if (s.size() < kUnit.size()) return;
  const std::string_view tail = std::string_view(s).substr(s.size() - kUnit.size());
  if (!std::ranges::equal(tail, kUnit, [](char a, char u) { return (a | 0x20) == u; })) return;
  s.resize(s.size() - kUnit.size());
  while (!s.empty() && is_space_separator(s.back())) s.pop_back();
}

// The whole part without its separators, when one separator splits it into groups of three after
// a first group of 1 to 3 digits that does not begin with 0; nullopt otherwise.
std::optional<std::string> ungrouped(std::string_view whole) {
  const auto at = std::ranges::find_if(whole, is_separator);
  if (at == whole.end()) return std::string(whole);
  const char sep = *at;
  std::string digits;
  for (size_t start = 0;;) {
    const size_t end = std::min(whole.find(sep, start), whole.size());
    const std::string_view group = whole.substr(start, end - start);
    const bool fits =
        start == 0 ? !group.empty() && group.size() <= 3 && group[0] != '0' : group.size() == 3;
    // A group of another separator, or of a point, is no group of digits either.
    if (!fits || !std::ranges::all_of(group, is_digit)) return std::nullopt;
    digits += group;
    if (end == whole.size()) return digits;
    start = end + 1;
  }
}

}  // namespace

std::string BudgetCapError::text() const {
  switch (kind) {
    case Kind::NotADecimal:
      return "운용 한도는 숫자(USDT)로 입력하세요 — 예: 2500 또는 2,500";
    case Kind::Misgrouped:
      return "운용 한도는 쉼표나 띄어쓰기를 세 자리마다 넣어 입력하세요 — 예: 2,500 또는 "
             "1,000,000";
    case Kind::GroupedFraction:
      return "운용 한도는 소수점이 있으면 쉼표나 띄어쓰기 없이 입력하세요 — 예: 1000.5 또는 2,500";
    case Kind::TooManyDigits:
      return "운용 한도는 너무 큰 수이거나 소수 자리가 너무 많습니다 — 예: 2,500 또는 1000.5";
    case Kind::NotAboveZero:
      return "운용 한도는 0보다 커야 합니다 — 한도를 없애려면 비워 두세요 (예: 2,500)";
  }
  return "운용 한도는 숫자(USDT)로 입력하세요 — 예: 2500 또는 2,500";
}

std::expected<BudgetCap, BudgetCapError> BudgetCap::of(const Decimal& usdt) {
  if (!(usdt > Decimal()))
    return std::unexpected(BudgetCapError{BudgetCapError::Kind::NotAboveZero});
  return BudgetCap(usdt);
}

std::expected<BudgetCap, BudgetCapError> BudgetCap::parse(std::string_view text) {
  using Kind = BudgetCapError::Kind;
  const auto refuse = [](Kind kind) { return std::unexpected(BudgetCapError{kind}); };
  std::string s = fold(trim(text));
  drop_unit(s);
  std::string_view body = s;
  std::string plain;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    plain += body[0];
    body.remove_prefix(1);
  }
  if (!std::ranges::all_of(body, [](char c) { return is_digit(c) || c == '.' || is_separator(c); }))
    return refuse(Kind::NotADecimal);
  const size_t point = body.find('.');
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : body.substr(point);
  if (std::ranges::any_of(fraction, is_separator)) return refuse(Kind::Misgrouped);
  if (!fraction.empty() && std::ranges::any_of(body.substr(0, point), is_separator))
    return refuse(Kind::GroupedFraction);
  const auto whole = ungrouped(body.substr(0, point));
  if (!whole) return refuse(Kind::Misgrouped);
  plain += *whole;
  plain += fraction;
  auto usdt = Decimal::parse_plain(plain);
  if (!usdt) {
    // Digits and at most one point that still do not fit an exact decimal: too many of them.
    const bool well_formed =
        std::ranges::any_of(plain, is_digit) && std::ranges::count(plain, '.') <= 1;
    return refuse(well_formed ? Kind::TooManyDigits : Kind::NotADecimal);
  }
  return of(*usdt);
}

std::string BudgetCap::text() const { return decimal_text(usdt_); }

}  // namespace morvik::brokers::okx
