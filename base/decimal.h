#pragma once
// Exact decimal number for money, quantities and weights: a 96-bit unsigned mantissa, a sign and
// a scale of 0 to 28 (value = ±mantissa / 10^scale). Never floating point.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

enum class DecimalError {
  Overflow,  // the result does not fit the 96-bit mantissa at any scale
  DivideByZero,
};

class Decimal {
 public:
  static constexpr uint32_t kMaxScale = 28;

  constexpr Decimal() = default;
  // Integer values.
  static Decimal from_int(int64_t v);
  // mantissa / 10^scale with the given sign; the parts must be in range (scale <= 28).
  static std::optional<Decimal> from_parts(uint32_t lo, uint32_t mid, uint32_t hi, bool negative,
                                           uint32_t scale);

  // Plain notation only: optional sign, digits, optional "." and digits; at most 28 fractional
  // digits and a mantissa that fits 96 bits. Anything else is nullopt. At least one digit is
  // required; "1." (scale 0) and ".5" are accepted, "." and "-" are not. No white space, no
  // exponent. "-0" is zero (never negative).
  static std::optional<Decimal> parse_plain(std::string_view text);

  bool is_zero() const;
  bool is_negative() const;  // false for every zero
  uint32_t scale() const { return scale_; }
  uint32_t lo() const { return lo_; }
  uint32_t mid() const { return mid_; }
  uint32_t hi() const { return hi_; }

  // Exact arithmetic. When an exact result needs more than 28 fractional digits or more than 96
  // bits of mantissa, the fraction is rounded half-to-even until it fits; Overflow when even the
  // integer part does not fit. An exact result of add/sub keeps the larger scale of the operands
  // and one of mul the sum of the scales (1.5 * 2.0 = 3.00) when that fits.
  // div: DivideByZero for a zero divisor. An exact quotient comes at the smallest scale, not below
  // max(0, scale() - o.scale()), that holds it (1 / 4 = 0.25, 1.00 / 1 = 1.00); any other quotient
  // is rounded half-to-even at the greatest scale (<= 28) whose mantissa fits 96 bits.
  std::expected<Decimal, DecimalError> add(const Decimal& o) const;
  std::expected<Decimal, DecimalError> sub(const Decimal& o) const;
  std::expected<Decimal, DecimalError> mul(const Decimal& o) const;
  std::expected<Decimal, DecimalError> div(const Decimal& o) const;

  // Largest multiple of step not greater than this value (step > 0); for negative values, the
  // multiple toward zero. Exact; the result has the step's scale (1.23456 to 0.001 is 1.234). A
  // step <= 0 returns the value unchanged. Only when that multiple needs more than 96 bits at the
  // step's scale (a value of about 29 digits and a step finer than its last digit) is it cut
  // toward zero to the digits that fit.
  Decimal floor_to_step(const Decimal& step) const;
  // Round toward zero to the given number of fractional digits; unchanged when the value has no
  // more digits than that.
  Decimal trunc_to_scale(uint32_t scale) const;
  Decimal negated() const;
  Decimal abs() const;
  // Trailing fractional zeros removed (1.500 -> 1.5); zero becomes positive 0 at scale 0.
  Decimal normalized() const;

  // Value comparison: 1.50 == 1.5, -0 == 0.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

  // Text at the stored scale, plain notation ("1.500", "-0.01"); no "-0".
  std::string to_string() const;

 private:
  Decimal(uint32_t lo, uint32_t mid, uint32_t hi, bool negative, uint32_t scale)
      : lo_(lo), mid_(mid), hi_(hi), negative_(negative), scale_(scale) {}
  friend struct DecimalAccess;

  // Invariants: scale_ <= 28; a zero is never negative.
  uint32_t lo_ = 0, mid_ = 0, hi_ = 0;
  bool negative_ = false;
  uint32_t scale_ = 0;
};

// The exchange's number reading: plain notation, with exponent notation as a fallback when the
// text holds "e" or "E" (exponent magnitude at most 28; results past 28 fractional digits are
// rounded to 28; a result beyond the range fails). The empty text fails.
std::optional<Decimal> parse_decimal(std::string_view text);

// Plain notation with trailing fractional zeros dropped; zero is "0", never "-0".
std::string decimal_text(const Decimal& d);

}  // namespace morvik
