#include "brokers/okx/budget_cap.h"

#include "base/utf8.h"

namespace morvik::brokers::okx {

std::string BudgetCapError::text() const {
  switch (kind) {
    case Kind::NotADecimal:
      return "운용 한도는 숫자(USDT)로 입력하세요";
    case Kind::NotAboveZero:
      return "운용 한도는 0보다 커야 합니다 — 한도를 없애려면 비워 두세요";
  }
  return "운용 한도는 숫자(USDT)로 입력하세요";
}

std::expected<BudgetCap, BudgetCapError> BudgetCap::of(const Decimal& usdt) {
  if (!(usdt > Decimal()))
    return std::unexpected(BudgetCapError{BudgetCapError::Kind::NotAboveZero});
  return BudgetCap(usdt);
}

std::expected<BudgetCap, BudgetCapError> BudgetCap::parse(std::string_view text) {
  auto usdt = Decimal::parse_plain(trim(text));
  if (!usdt) return std::unexpected(BudgetCapError{BudgetCapError::Kind::NotADecimal});
  return of(*usdt);
}

std::string BudgetCap::text() const { return decimal_text(usdt_); }

}  // namespace morvik::brokers::okx
