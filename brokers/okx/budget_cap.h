#pragma once
// The operating limit of a run (`BudgetCap`): the most USDT one execution may spend, a plain
// decimal above 0. The command that sets it, the settings file's reading and the adapter all take
// it as this one value, so the rule lives here only.

#include <expected>
#include <string>
#include <string_view>

#include "base/decimal.h"

namespace morvik::brokers::okx {

// Why a text or a number is no budget cap; text() is the sentence the user sees.
struct BudgetCapError {
  enum class Kind {
    NotADecimal,  // not a plain decimal ("1e3", "1,000", "abc", the empty text)
    NotAboveZero,
  };
  Kind kind;

  // NotADecimal: "운용 한도는 숫자(USDT)로 입력하세요"; NotAboveZero: "운용 한도는 0보다 커야
  // 합니다 — 한도를 없애려면 비워 두세요".
  std::string text() const;
  friend bool operator==(const BudgetCapError&, const BudgetCapError&) = default;
};

class BudgetCap {
 public:
  // The amount, when it is greater than 0.
  static std::expected<BudgetCap, BudgetCapError> of(const Decimal& usdt);
  // The text trimmed (white space at both ends) and read as a plain decimal greater than 0.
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
