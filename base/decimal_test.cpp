/*
 * Pins down how Decimal reads, prints, compares and calculates by running tables of literal texts
 * through it and comparing the resulting text. Because to_string() shows the stored scale, most
 * rows check the scale of a result as well as its value: 1.5 * 2.0 must give 3.00, not 3. Operands
 * are built with parse_plain and results are mostly read back with to_string(), so a fault in
 * either of those two can show up as failures in the arithmetic tests too. The rows lean on the
 * edges: the largest mantissa, 28 fractional digits, ties in rounding, and zeros that must not
 * carry a sign.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvik {
namespace {

constexpr const char* kMax = "79228162514264337593543950335";  // 2^96 - 1
// The same mantissa as kMax at the greatest scale, so the two differ in scale alone.
constexpr const char* kMaxScaled = "7.9228162514264337593543950335";
// Mantissa 1 at scale 28: the smallest step a Decimal can hold, used to push sums and quotients
// just past what fits.
constexpr const char* kTiny = "0.0000000000000000000000000001";  // 1e-28

// Uses EXPECT rather than ASSERT because a fatal assertion can only stand in a function returning
// void. A literal that does not parse is reported with its text, and zero stands in for it so that
// the test can go on.
Decimal D(const char* text) {
  auto d = Decimal::parse_plain(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

// Folds both outcomes into one string, so a table can name a number or an error in the same
// column. The error is looked at first, since reading the value of a failed result is undefined.
// Every error other than Overflow reads as "divide_by_zero", so a new DecimalError value needs a
// branch here.
std::string Text(const std::expected<Decimal, DecimalError>& r) {
  if (!r) return r.error() == DecimalError::Overflow ? "overflow" : "divide_by_zero";
  return r->to_string();
}

// The two expected texts differ where trailing zeros were written: "+1.50" is stored as "1.50" and
// shortened to "1.5". In rows that must fail, text is not read.
struct ParseCase {
  const char* input;
  const char* stored;  // to_string() of the result, nullptr when the text must fail
  const char* text;    // decimal_text() of the result
};

TEST(DecimalParse, PlainNotation) {
  // Leading zeros take no room in the mantissa, so a text much longer than 29 digits can still
  // read as 1. Fractional digits count as written, even when they are zeros. The limits are tried
  // from both sides: 2^96 - 1 is read and 2^96 refused, at scale 0 and at scale 28.
  const std::vector<ParseCase> cases = {
      {"0", "0", "0"},
      {"-0", "0", "0"},
      {"-0.000", "0.000", "0"},
      {"+1.50", "1.50", "1.5"},
      {"-1.50", "-1.50", "-1.5"},
      {"10.0", "10.0", "10"},
      {"000123.4500", "123.4500", "123.45"},
      {"1.", "1", "1"},
      {".5", "0.5", "0.5"},
      {"-.5", "-0.5", "-0.5"},
      {kMax, kMax, kMax},
      {"-79228162514264337593543950335", "-79228162514264337593543950335",
       "-79228162514264337593543950335"},
      {kMaxScaled, kMaxScaled, kMaxScaled},
      {kTiny, kTiny, kTiny},
      {"0.0000000000000000000000000000", "0.0000000000000000000000000000", "0"},
      {"0000000000000000000000000000000000000001", "1", "1"},
      {"", nullptr, nullptr},
      {"-", nullptr, nullptr},
      {"+", nullptr, nullptr},
      {".", nullptr, nullptr},
      {"-.", nullptr, nullptr},
      {"1.2.3", nullptr, nullptr},
      {"..5", nullptr, nullptr},
      {" 1", nullptr, nullptr},
      {"1 ", nullptr, nullptr},
      {"1_000", nullptr, nullptr},
      {"1,5", nullptr, nullptr},
      {"--1", nullptr, nullptr},
      {"+-1", nullptr, nullptr},
      {"0x10", nullptr, nullptr},
      {"NaN", nullptr, nullptr},
      {"inf", nullptr, nullptr},
      {"79228162514264337593543950336", nullptr, nullptr},    // 2^96
      {"7.9228162514264337593543950336", nullptr, nullptr},   // 2^96 at scale 28
      {"0.00000000000000000000000000001", nullptr, nullptr},  // 29 fractional digits
      {"0.10000000000000000000000000000", nullptr, nullptr},  // 29, even if zeros
      {"10.0000000000000000000000000000", nullptr, nullptr},  // mantissa 10^29
  };
  for (const auto& c : cases) {
    auto plain = Decimal::parse_plain(c.input);
    auto any = parse_decimal(c.input);  // plain text reads the same through parse_decimal
    if (c.stored == nullptr) {
      // The brackets make an empty input or an outer space visible in the failure message.
      EXPECT_FALSE(plain.has_value()) << "[" << c.input << "]";
      EXPECT_FALSE(any.has_value()) << "[" << c.input << "]";
      // Must skip the checks below: they read the parsed value and compare it with c.stored, which
      // is null here.
      continue;
    }
    // ASSERT, because the lines below dereference the optional. A failure here ends the whole
    // test, so later rows do not run.
    ASSERT_TRUE(plain.has_value()) << "[" << c.input << "]";
    ASSERT_TRUE(any.has_value()) << "[" << c.input << "]";
    EXPECT_EQ(plain->to_string(), c.stored) << c.input;
    EXPECT_EQ(any->to_string(), c.stored) << c.input;
    EXPECT_EQ(decimal_text(*plain), c.text) << c.input;
  }
}

TEST(DecimalParse, ExponentFallback) {
  // The exponent moves the scale. "12.5e-3" is 125 at scale 1 + 3 = 4, so 0.0125; "1.500e1" is
  // 1500 at scale 3 - 1 = 2, so 15.00; "1.5e+2" uses up its one fractional digit and gains a zero,
  // so 150 at scale 0. "-123.456e-27" would need scale 30: its last two digits are rounded away,
  // 1234.56 to 1235, at scale 28.
  const std::vector<ParseCase> cases = {
      {"1e-8", "0.00000001", "0.00000001"},
      {"2.5E3", "2500", "2500"},
      {"1E-28", kTiny, kTiny},
      {"1e28", "10000000000000000000000000000", "10000000000000000000000000000"},
      {"7.9228162514264337593543950335e28", kMax, kMax},
      {"7.9228162514264337593543950335E+28", kMax, kMax},
      {"-1e0", "-1", "-1"},
      {"1.500e1", "15.00", "15"},   // exponent <= scale lowers the scale
      {"1.500e3", "1500", "1500"},  // exponent == scale
      {"1.5e+2", "150", "150"},     // larger exponent: integer, scale 0
      {"12.5e-3", "0.0125", "0.0125"},
      {"-0e5", "0", "0"},
      {"-0e-5", "0.00000", "0"},
      {"1e0000000000000000000000005", "100000", "100000"},  // leading zeros in the exponent
      {".5e1", "5", "5"},
      {"1.e1", "10", "10"},
      // Past 28 places the value is rounded half to even to 28.
      {"1.5e-28", "0.0000000000000000000000000002", "0.0000000000000000000000000002"},
      {"2.5e-28", "0.0000000000000000000000000002", "0.0000000000000000000000000002"},
      {"2.51e-28", "0.0000000000000000000000000003", "0.0000000000000000000000000003"},
      {"0.5e-28", "0.0000000000000000000000000000", "0"},
      {"-123.456e-27", "-0.0000000000000000000000001235", "-0.0000000000000000000000001235"},
      {"1e29", nullptr, nullptr},
      {"1e-29", nullptr, nullptr},
      {"0e29", nullptr, nullptr},  // magnitude above 28, whatever the value
      {"7.9228162514264337593543950336e28", nullptr, nullptr},
      {"8e28", nullptr, nullptr},          // beyond the range
      {"1e4294967296", nullptr, nullptr},  // exponent does not fit 32 bits
      {"1e", nullptr, nullptr},
      {"1e+", nullptr, nullptr},
      {"1e-", nullptr, nullptr},
      {"e5", nullptr, nullptr},
      {"-e5", nullptr, nullptr},
      {"1e5e1", nullptr, nullptr},
      {"1e 5", nullptr, nullptr},
      {"1e5 ", nullptr, nullptr},
      {"1e+-5", nullptr, nullptr},
      {"1e1.5", nullptr, nullptr},
      {"1ee5", nullptr, nullptr},
      {"1.2.3e1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto d = parse_decimal(c.input);
    // Holds for every row, good or bad: each contains an "e" or "E", which parse_plain must
    // refuse.
    EXPECT_FALSE(Decimal::parse_plain(c.input).has_value()) << c.input;
    if (c.stored == nullptr) {
      // d is dereferenced in the message only when the expectation fails, which is exactly when it
      // holds a value.
      EXPECT_FALSE(d.has_value()) << "[" << c.input << "] gave " << d->to_string();
      continue;
    }
    ASSERT_TRUE(d.has_value()) << "[" << c.input << "]";
    EXPECT_EQ(d->to_string(), c.stored) << c.input;
    EXPECT_EQ(decimal_text(*d), c.text) << c.input;
  }
}

TEST(DecimalParse, ExchangeExamples) {
  auto d = parse_decimal("0.00010000");
  ASSERT_TRUE(d.has_value());
  // Equal by value although the scales are 8 and 4; the next line checks that the shortened text
  // loses the four extra zeros.
  EXPECT_EQ(*d, D("0.0001"));
  EXPECT_EQ(decimal_text(*d), "0.0001");
  EXPECT_FALSE(parse_decimal("").has_value());
  EXPECT_FALSE(parse_decimal("-0")->is_negative());
  EXPECT_EQ(decimal_text(*parse_decimal("-0.00")), "0");
}

TEST(DecimalBasics, PartsAndIntegers) {
  EXPECT_EQ(Decimal::from_int(0).to_string(), "0");
  EXPECT_EQ(Decimal::from_int(-42).to_string(), "-42");
  // The magnitude 9223372036854775808 has no int64_t form, so negating the argument as a signed
  // value would overflow.
  EXPECT_EQ(Decimal::from_int(INT64_MIN).to_string(), "-9223372036854775808");
  EXPECT_EQ(Decimal::from_int(INT64_MAX).to_string(), "9223372036854775807");
  auto max = Decimal::from_parts(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false, 28);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->to_string(), kMaxScaled);
  EXPECT_EQ(max->lo(), 0xFFFFFFFFu);
  EXPECT_EQ(max->mid(), 0xFFFFFFFFu);
  EXPECT_EQ(max->hi(), 0xFFFFFFFFu);
  // One past kMaxScale: refused, not rounded.
  EXPECT_FALSE(Decimal::from_parts(1, 0, 0, false, 29).has_value());
  // The sign is dropped from a zero mantissa, but the scale of 3 stays and shows in the text.
  auto negative_zero = Decimal::from_parts(0, 0, 0, true, 3);
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_FALSE(negative_zero->is_negative());
  EXPECT_EQ(negative_zero->to_string(), "0.000");
  EXPECT_TRUE(Decimal().is_zero());
  EXPECT_EQ(Decimal().to_string(), "0");
}

TEST(DecimalBasics, NegatedAbsNormalizedTrunc) {
  EXPECT_EQ(D("1.50").negated().to_string(), "-1.50");
  EXPECT_EQ(D("-1.50").negated().to_string(), "1.50");
  EXPECT_FALSE(D("0.0").negated().is_negative());
  EXPECT_EQ(D("-1.50").abs().to_string(), "1.50");
  EXPECT_EQ(D("-1.500").normalized().to_string(), "-1.5");
  // Only fractional zeros may go: at scale 0 the zeros of 100 are part of the integer.
  EXPECT_EQ(D("100").normalized().to_string(), "100");
  EXPECT_EQ(D("-0.000").normalized().to_string(), "0");
  EXPECT_EQ(D("-0.000").normalized().scale(), 0u);
  EXPECT_EQ(D("1.23456").trunc_to_scale(2).to_string(), "1.23");
  // Tells cutting from rounding and from flooring, both of which would give -1.24.
  EXPECT_EQ(D("-1.23956").trunc_to_scale(2).to_string(), "-1.23");
  // The cut leaves a zero mantissa, so the sign must go with the digits.
  EXPECT_EQ(D("-0.001").trunc_to_scale(2).to_string(), "0.00");
  // A larger scale than the value has does not pad it with zeros.
  EXPECT_EQ(D("1.2").trunc_to_scale(5).to_string(), "1.2");
  EXPECT_EQ(D(kMaxScaled).trunc_to_scale(0).to_string(), "7");
}

TEST(DecimalCompare, ByValue) {
  EXPECT_EQ(D("1.5"), D("1.50"));
  EXPECT_EQ(D("-0"), D("0.000"));
  EXPECT_LT(D("-0.0001"), D("0"));
  // Between negatives the larger magnitude is the smaller value.
  EXPECT_LT(D("-2"), D("-1.9999"));
  EXPECT_GT(D("2"), D("1.9999999999999999999999999999"));
  // Equal mantissas, so only the scales decide. Bringing kMax to scale 28 would take far more than
  // 96 bits, so the comparison cannot rely on a 96-bit common scale.
  EXPECT_LT(D(kMaxScaled), D(kMax));
  EXPECT_GT(D(kTiny), D("0"));
  EXPECT_NE(D("0.1"), D("0.01"));
  EXPECT_EQ(D("10") <=> D("10.000"), std::strong_ordering::equal);
  EXPECT_EQ(D("-79228162514264337593543950335") <=> D("-7.9228162514264337593543950335"),
            std::strong_ordering::less);
}

// Shared by the arithmetic and step tables; the step table has no error words, as floor_to_step
// cannot fail.
struct OpCase {
  const char* a;
  const char* b;
  const char* result;  // to_string(), or "overflow" / "divide_by_zero"
};

TEST(DecimalArithmetic, AddSub) {
  // Sums that do not fit lose fractional digits. kMaxScaled + kTiny is 2^96 at scale 28, one too
  // many, so it is rounded to scale 27 and ends in 5034 instead of 50336. With kMax + 0.5 the tie
  // goes from odd ...335 up to ...336, which is 2^96, and no fraction is left to give up:
  // overflow.
  const std::vector<OpCase> add = {
      {"1.1", "2.25", "3.35"},
      {"0.1", "-0.30", "-0.20"},
      {"1.50", "-1.5", "0.00"},
      {"-1", "-2.000", "-3.000"},
      {kMax, "0", kMax},
      {kMax, "1", "overflow"},
      {"-79228162514264337593543950335", "-1", "overflow"},
      {kMax, "-1", "79228162514264337593543950334"},
      {kMax, "0.4", kMax},        // rounds back to the integer
      {kMax, "0.5", "overflow"},  // half to even: up, past the range
      {"79228162514264337593543950334", "0.5", "79228162514264337593543950334"},  // even
      {"79228162514264337593543950333", "0.5", "79228162514264337593543950334"},
      {kMaxScaled, kTiny, "7.922816251426433759354395034"},
      {"1", kTiny, "1.0000000000000000000000000001"},
      {"10", kTiny, "10.000000000000000000000000000"},  // 10^29 + 1 does not fit: rounded
  };
  for (const auto& c : add) {
    EXPECT_EQ(Text(D(c.a).add(D(c.b))), c.result) << c.a << " + " << c.b;
    // Swapped operands must give the same text, the scale included.
    EXPECT_EQ(Text(D(c.b).add(D(c.a))), c.result) << c.b << " + " << c.a;
  }
  EXPECT_EQ(Text(D("1").sub(D("0.99"))), "0.01");
  EXPECT_EQ(Text(D("-1").sub(D("-1"))), "0");
  // Checked apart from the text, because to_string() prints no "-0" and could hide a sign left on
  // the zero.
  EXPECT_FALSE(D("-1").sub(D("-1"))->is_negative());
  EXPECT_EQ(Text(D("-79228162514264337593543950335").sub(D("1"))), "overflow");
  EXPECT_EQ(Text(D(kMax).sub(D(kMax))), "0");
}

TEST(DecimalArithmetic, Mul) {
  // The exact product has the sum of the scales and is then rounded to fit. The square of
  // kMaxScaled starts at scale 56; about 62.77 leaves room for 27 places, since 28 would need a
  // mantissa near 6.3 * 10^29. The rows around 1e-28 check ties both ways: 2.5 units go down to 2,
  // 3.5 go up to 4.
  const std::vector<OpCase> mul = {
      {"1.5", "2.0", "3.00"},
      {"-1.5", "2", "-3.0"},
      {"-1.5", "-0.2", "0.30"},
      {"0", "-5", "0"},
      {kMax, "1", kMax},
      {kMax, "-1", "-79228162514264337593543950335"},
      {kMax, "2", "overflow"},
      {kMax, "1.1", "overflow"},
      {"39614081257132168796771975168", "2", "overflow"},                           // exactly 2^96
      {"0.0000000000001", "0.000000000000001", "0.0000000000000000000000000001"},   // 1e-28
      {"0.00000000000001", "0.000000000000001", "0.0000000000000000000000000000"},  // 1e-29
      {"0.00000000000005", "0.000000000000001", "0.0000000000000000000000000000"},  // 0.5 -> 0
      {"0.00000000000015", "0.000000000000001", "0.0000000000000000000000000002"},  // 1.5 -> 2
      {"0.00000000000025", "0.000000000000001", "0.0000000000000000000000000002"},  // 2.5 -> 2
      {"0.00000000000035", "0.000000000000001", "0.0000000000000000000000000004"},  // 3.5 -> 4
      {kMaxScaled, kMaxScaled, "62.771017353866807638357894230"},
      {"100000000000000", "100000000000000", "10000000000000000000000000000"},
      {"1000000000000000", "1000000000000000", "overflow"},
      {"-1000000000000000", "1000000000000000", "overflow"},
  };
  for (const auto& c : mul) {
    EXPECT_EQ(Text(D(c.a).mul(D(c.b))), c.result) << c.a << " * " << c.b;
  }
}

TEST(DecimalArithmetic, Div) {
  // An exact quotient starts from the dividend's scale less the divisor's, not below 0: 1.200 /
  // 0.02 has scale 3 - 2 = 1, so 60.0, while 1 / 4 must grow to scale 2. An inexact one takes as
  // many places as fit: 1000000 / 7 stops at 23, because a 24th would need a mantissa near 1.4 *
  // 10^29.
  const std::vector<OpCase> div = {
      {"1", "3", "0.3333333333333333333333333333"},
      {"2", "3", "0.6666666666666666666666666667"},
      {"-2", "3", "-0.6666666666666666666666666667"},
      {"1", "4", "0.25"},
      {"1.00", "1", "1.00"},  // exact quotient keeps the dividend's scale less the divisor's
      {"10", "2", "5"},
      {"100", "0.1", "1000"},
      {"1.200", "0.02", "60.0"},
      {"0", "7", "0"},
      {"0.00", "7", "0.00"},
      {"-0.00", "-7", "0.00"},
      {"1", "0", "divide_by_zero"},
      {"0", "0.000", "divide_by_zero"},
      {kMax, "0.1", "overflow"},
      {kMax, "1", kMax},
      {kMax, "-1", "-79228162514264337593543950335"},
      {kMax, "2", "39614081257132168796771975168"},  // 2^95 - 0.5: half to even
      {"79228162514264337593543950333", "2", "39614081257132168796771975166"},  // .5 -> even
      {kMax, "0.5", "overflow"},
      {"39614081257132168796771975167", "0.5", "79228162514264337593543950334"},
      // 7922816251426433759354395033.57...: at scale 1 the quotient rounds up to 2^96, so it
      // is rounded at scale 0 instead.
      {"55459713759985036315480765235", "7", "7922816251426433759354395034"},
      {"1", kMax, "0.0000000000000000000000000000"},  // 1.26e-29
      {"1", "7", "0.1428571428571428571428571429"},
      {"10", "7", "1.4285714285714285714285714286"},
      {"1000000", "7", "142857.14285714285714285714286"},  // fewer places once 96 bits are full
      {kTiny, "2", "0.0000000000000000000000000000"},      // 0.5e-28: half to even, down
      {"0.0000000000000000000000000003", "2", "0.0000000000000000000000000002"},  // 1.5 -> 2
  };
  for (const auto& c : div) {
    EXPECT_EQ(Text(D(c.a).div(D(c.b))), c.result) << c.a << " / " << c.b;
  }
}

TEST(DecimalFloorToStep, LotSteps) {
  // The result is the whole number of steps times the step: 7.9 / 2.5 is 3.16, so 3 steps, 7.5. It
  // takes the step's scale, which is why 5 to 0.25 gives 5.00. In the row with step 0.3 the
  // multiple is kMax itself, but ...335.0 at scale 1 would pass 96 bits, so it comes back at scale
  // 0.
  const std::vector<OpCase> cases = {
      {"1.23456", "0.001", "1.234"},
      {"1.234", "0.001", "1.234"},  // an exact multiple stays
      {"1.2340000", "0.001", "1.234"},
      {"-1.23456", "0.001", "-1.234"},  // toward zero for negative values
      {"0.0009", "0.001", "0.000"},
      {"-0.0009", "0.001", "0.000"},
      {"7", "2", "6"},
      {"7.9", "2.5", "7.5"},
      {"123.456", "10", "120"},
      {"1", "0.3", "0.9"},
      {"5", "0.25", "5.00"},
      {"0.05", "1", "0"},
      {"1.5", "0", "1.5"},  // no step: unchanged
      {"1.5", "-0.1", "1.5"},
      {kMax, "1", kMax},
      {kMax, "1000", "79228162514264337593543950000"},
      {kMaxScaled, kTiny, kMaxScaled},
      {kMax, "0.3", kMax},  // 2^96 - 1 is a multiple of 3
      // The multiple 79228162514264337593543950334.92 does not fit: cut toward zero.
      {kMax, "0.11", "79228162514264337593543950334"},
      {"-79228162514264337593543950335", "0.11", "-79228162514264337593543950334"},
  };
  for (const auto& c : cases) {
    // floor_to_step returns a plain Decimal, so the text is taken directly and not through Text().
    EXPECT_EQ(D(c.a).floor_to_step(D(c.b)).to_string(), c.result) << c.a << " to " << c.b;
  }
}

}  // namespace
}  // namespace morvik
