#include "brokers/okx/budget_cap.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvik::brokers::okx {
namespace {

using Kind = BudgetCapError::Kind;

// The one rule: trimmed text, plain decimal notation, greater than 0; the canonical text drops
// trailing fractional zeros.
TEST(BudgetCapTest, OnlyAPlainDecimalAboveZeroIsACap) {
  struct Case {
    const char* text;
    std::optional<std::string> cap;  // its text; nullopt when refused
    Kind refusal = Kind::NotADecimal;
  };
  const Case cases[] = {
      {"250", "250"},
      {" 250 ", "250"},
      {"\u3000100.50\t", "100.5"},
      {"0.0001", "0.0001"},
      {"0", std::nullopt, Kind::NotAboveZero},
      {"0.000", std::nullopt, Kind::NotAboveZero},
      {"-5", std::nullopt, Kind::NotAboveZero},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {"1,000", std::nullopt},
      {"12.3.4", std::nullopt},
      {"99999999999999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cap = BudgetCap::parse(c.text);
    ASSERT_EQ(cap.has_value(), c.cap.has_value());
    if (cap) {
      EXPECT_EQ(cap->text(), *c.cap);
      EXPECT_EQ(cap->usdt(), *Decimal::parse_plain(*c.cap));
    } else {
      EXPECT_EQ(cap.error().kind, c.refusal);
    }
  }
}

TEST(BudgetCapTest, RefusalsAreTheSentencesTheUserSees) {
  EXPECT_EQ(BudgetCap::parse("abc").error().text(), "운용 한도는 숫자(USDT)로 입력하세요");
  EXPECT_EQ(BudgetCap::parse("0").error().text(),
            "운용 한도는 0보다 커야 합니다 — 한도를 없애려면 비워 두세요");
}

}  // namespace
}  // namespace morvik::brokers::okx
