#pragma once
// The operating limit of a run (`BudgetCap`): the most USDT one execution may spend, a decimal
// above 0. The command that sets it, the settings file's reading and the adapter all take it as
// this one value, so the rule lives here only.

#include <expected>
#include <string>
#include <string_view>

#include "base/decimal.h"

namespace morvik::brokers::okx {

// Why a text or a number is no budget cap; text() is the sentence the user sees. Every sentence
// begins with "운용 한도는 ", which the page takes as a refusal of what was typed, not a fault.
struct BudgetCapError {
  enum class Kind {
    NotADecimal,      // no amount ("1e3", "abc", "2500 USD", the empty text)
    Misgrouped,       // separators not between groups of three ("2,50,0", "25,00", "0,5")
    GroupedFraction,  // digit groups beside a fraction ("1,000.5"): which mark is the point?
    TooManyDigits,    // digits beyond what an exact decimal holds (a 42-digit amount)
    NotAboveZero,
  };
  Kind kind;

  // Each names what to type instead, with an example.
  std::string text() const;
  friend bool operator==(const BudgetCapError&, const BudgetCapError&) = default;
};

class BudgetCap {
 public:
  // The amount, when it is greater than 0.
  static std::expected<BudgetCap, BudgetCapError> of(const Decimal& usdt);
  // An amount as people type it, read as the amount it says:
  // - white space at both ends is dropped, and full-width forms (U+FF01 to U+FF5E, U+3000) count
  //   as their ASCII letters, digits and space ("２,５００" is "2,500");
  // - the unit "USDT" (any case) may follow the number ("2500 USDT");
  // - the whole part may be split into groups of three digits by one separator used throughout:
  //   a comma, or a space (U+0020, the no-break U+00A0, the thin U+2009 or the narrow no-break
  //   U+202F); the first group has 1 to 3 digits and no leading zero; an amount with a fraction
  //   has no groups at all ("1,000.5" is refused: where the comma is a decimal mark, as in
  //   many a locale, it would say a thousand times less, and a cap is no place to guess);
  // - what remains is a plain decimal: an optional sign, digits, an optional "." and digits.
  static std::expected<BudgetCap, BudgetCapError> parse(std::string_view text);

  const Decimal& usdt() const { return usdt_; }
  // The amount in plain notation without trailing fractional zeros ("100.50" gives "100.5").
  std::string text() const;

  friend bool operator==(const BudgetCap&, const BudgetCap&) = default;

 private:
  explicit BudgetCap(const Decimal& usdt) : usdt_(usdt) {}
  Decimal usdt_;
};

}  // namespace morvik::brokers::okx
