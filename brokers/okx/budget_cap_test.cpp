#include "brokers/okx/budget_cap.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvik::brokers::okx {
namespace {

using Kind = BudgetCapError::Kind;

// The one rule: an amount as people type it (digit groups, full-width forms, the unit USDT),
// greater than 0; the canonical text is plain and drops trailing fractional zeros.
TEST(BudgetCapTest, AnAmountIsReadAsTheAmountItSays) {
  struct Case {
    std::string text;
    std::optional<std::string> cap;  // its text; nullopt when refused
    Kind refusal = Kind::NotADecimal;
  };
  std::string thousands_of_43_digits = "1";  // "1,000,000,…" in 15 groups
  for (int i = 0; i < 14; ++i) thousands_of_43_digits += ",000";
  const Case cases[] = {
      {"250", "250"},
      {" 250 ", "250"},
      {"\u3000100.50\t", "100.5"},
      {"0.0001", "0.0001"},
      {"1000.000", "1000"},
      {"+2,500", "2500"},
      // Digit groups and full-width forms.
      {"2,500", "2500"},
      {"1,000", "1000"},
      {"２５００", "2500"},
      {"２,５００", "2500"},
      {"２，５００", "2500"},
      {"１０００.５", "1000.5"},
      {"１０００．５", "1000.5"},
      {"2 500", "2500"},
      {"2\u2009500", "2500"},
      {"2\u202F500", "2500"},
      {"2\u00A0500", "2500"},
      {"２\u3000５００", "2500"},
      {"12 345 678", "12345678"},
      // The unit of the box, after the number.
      {"2500 USDT", "2500"},
      {"2,500usdt", "2500"},
      {"２５００ ＵＳＤＴ", "2500"},
      {"2\u2009500\u2009USDT", "2500"},
      // Not above zero.
      {"0", std::nullopt, Kind::NotAboveZero},
      {"0.000", std::nullopt, Kind::NotAboveZero},
      {"-5", std::nullopt, Kind::NotAboveZero},
      {"－５", std::nullopt, Kind::NotAboveZero},
      {"-2,500", std::nullopt, Kind::NotAboveZero},
      {"0 USDT", std::nullopt, Kind::NotAboveZero},
      // No amount.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {"１ｅ３", std::nullopt},
      {"12.3.4", std::nullopt},
      {"USDT", std::nullopt},
      {"USDT 2500", std::nullopt},
      {"2500 USD", std::nullopt},
      {"2500원", std::nullopt},
      {"$2500", std::nullopt},
      {"2500 USDT USDT", std::nullopt},
      {"2\t500", std::nullopt},
      {"2\u3001500", std::nullopt},  // the ideographic comma is no digit separator
      {"2.500,5", std::nullopt, Kind::Misgrouped},
      // Separators out of place: never a guess at what was meant.
      {"2,50,0", std::nullopt, Kind::Misgrouped},
      {"25,00", std::nullopt, Kind::Misgrouped},
      {"2,5", std::nullopt, Kind::Misgrouped},
      {"0,500", std::nullopt, Kind::Misgrouped},
      {"1234,567", std::nullopt, Kind::Misgrouped},
      {",500", std::nullopt, Kind::Misgrouped},
      {"2,500,", std::nullopt, Kind::Misgrouped},
      {"2, 500", std::nullopt, Kind::Misgrouped},
      {"2  500", std::nullopt, Kind::Misgrouped},
      {"12 34", std::nullopt, Kind::Misgrouped},
      {"2 500,000", std::nullopt, Kind::Misgrouped},
      {"2\u2009500 000", std::nullopt, Kind::Misgrouped},
      {"1,000.000,5", std::nullopt, Kind::Misgrouped},
      // Groups beside a fraction: the comma may be the decimal mark of the one who typed it.
      {"１,０００.５", std::nullopt, Kind::GroupedFraction},
      {"１，０００．５", std::nullopt, Kind::GroupedFraction},
      {"1,000,000.25", std::nullopt, Kind::GroupedFraction},
      {"2 500.5", std::nullopt, Kind::GroupedFraction},
      {"1,000.000 5", std::nullopt, Kind::Misgrouped},
      // More digits than an exact decimal holds.
      {std::string(42, '9'), std::nullopt, Kind::TooManyDigits},
      {"99999999999999999999999999999999", std::nullopt, Kind::TooManyDigits},
      {thousands_of_43_digits, std::nullopt, Kind::TooManyDigits},
      {"0." + std::string(28, '0') + "1", std::nullopt, Kind::TooManyDigits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cap = BudgetCap::parse(c.text);
    EXPECT_EQ(cap.has_value(), c.cap.has_value());
    if (cap.has_value() != c.cap.has_value()) continue;
    if (cap) {
      EXPECT_EQ(cap->text(), *c.cap);
      EXPECT_EQ(cap->usdt(), *Decimal::parse_plain(*c.cap));
    } else {
      EXPECT_EQ(cap.error().kind, c.refusal);
    }
  }
}

// Each refusal says what to type instead; all begin alike, which is how the page tells a refusal
// of what was typed from a fault.
TEST(BudgetCapTest, RefusalsShowAValidExample) {
  EXPECT_EQ(BudgetCap::parse("abc").error().text(),
            "운용 한도는 숫자(USDT)로 입력하세요 — 예: 2500 또는 2,500");
  EXPECT_EQ(BudgetCap::parse("0").error().text(),
            "운용 한도는 0보다 커야 합니다 — 한도를 없애려면 비워 두세요 (예: 2,500)");
  EXPECT_EQ(BudgetCap::parse("25,00").error().text(),
            "운용 한도는 쉼표나 띄어쓰기를 세 자리마다 넣어 입력하세요 — 예: 2,500 또는 1,000,000");
  EXPECT_EQ(BudgetCap::parse("1,000.5").error().text(),
            "운용 한도는 소수점이 있으면 쉼표나 띄어쓰기 없이 입력하세요 — 예: 1000.5 또는 2,500");
  EXPECT_EQ(BudgetCap::parse(std::string(42, '1')).error().text(),
            "운용 한도는 너무 큰 수이거나 소수 자리가 너무 많습니다 — 예: 2,500 또는 1000.5");
}

}  // namespace
}  // namespace morvik::brokers::okx
