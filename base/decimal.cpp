#include "base/decimal.h"

#include <algorithm>

namespace morvik {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr u128 kMantissaEnd = u128(1) << 96;  // first value that no longer fits the mantissa
constexpr uint64_t kPow10_19 = 10'000'000'000'000'000'000ULL;

constexpr uint64_t pow10_u64(uint32_t n) {  // n <= 19
  uint64_t r = 1;
  for (uint32_t i = 0; i < n; ++i) r *= 10;
  return r;
}

// Unsigned 256-bit integer for the intermediate values of the arithmetic (all stay below 2^193),
// little-endian 64-bit limbs.
struct U256 {
  uint64_t w[4] = {0, 0, 0, 0};

  static U256 of(u128 v) {
    U256 r;
    r.w[0] = static_cast<uint64_t>(v);
    r.w[1] = static_cast<uint64_t>(v >> 64);
    return r;
  }
  bool fits96() const { return w[3] == 0 && w[2] == 0 && (w[1] >> 32) == 0; }
  u128 low128() const { return (u128(w[1]) << 64) | w[0]; }
  bool is_zero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  bool odd() const { return (w[0] & 1) != 0; }

  void mul_small(uint64_t m) {
    u128 carry = 0;
    for (uint64_t& limb : w) {
      u128 p = u128(limb) * m + carry;
      limb = static_cast<uint64_t>(p);
      carry = p >> 64;
    }
  }
  void mul_pow10(uint32_t n) {
    for (; n >= 19; n -= 19) mul_small(kPow10_19);
    if (n > 0) mul_small(pow10_u64(n));
  }
  // Divides in place and returns the remainder; d != 0.
  uint64_t divmod_small(uint64_t d) {
    u128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      u128 cur = (rem << 64) | w[i];
      w[i] = static_cast<uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<uint64_t>(rem);
  }
  void add(const U256& o) {
    u128 carry = 0;
    for (int i = 0; i < 4; ++i) {
      u128 s = u128(w[i]) + o.w[i] + carry;
      w[i] = static_cast<uint64_t>(s);
      carry = s >> 64;
    }
  }
  void add_one() { add(of(1)); }
  // *this -= o; requires *this >= o.
  void sub(const U256& o) {
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      u128 d = u128(w[i]) - o.w[i] - borrow;
      w[i] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) != 0 ? 1 : 0;
    }
  }
  friend int compare(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i) {
      if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    }
    return 0;
  }
};

U256 mul_wide(u128 a, u128 b) {
  const uint64_t x[2] = {static_cast<uint64_t>(a), static_cast<uint64_t>(a >> 64)};
  const uint64_t y[2] = {static_cast<uint64_t>(b), static_cast<uint64_t>(b >> 64)};
  U256 r;
  for (int i = 0; i < 2; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 2; ++j) {
      u128 p = u128(x[i]) * y[j] + r.w[i + j] + carry;
      r.w[i + j] = static_cast<uint64_t>(p);
      carry = p >> 64;
    }
    r.w[i + 2] = static_cast<uint64_t>(carry);
  }
  return r;
}

enum class Rounding { HalfEven, Down };

}  // namespace

// Builds values from wide intermediates; the friend of Decimal that may use its raw constructor.
struct DecimalAccess {
  static u128 mantissa(const Decimal& d) {
    return (u128(d.hi_) << 64) | (u128(d.mid_) << 32) | d.lo_;
  }
  static Decimal make(u128 m, bool negative, uint32_t scale) {
    return Decimal(static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32),
                   static_cast<uint32_t>(m >> 64), negative && m != 0, scale);
  }

  // The value (m + f) / 10^scale with sign, where f is a fraction of the last unit whose first
  // digit is `digit` and whose further digits are non-zero when `sticky`, brought into range:
  // digits are dropped (rounded as asked, once, from the exact value) until the scale is at most
  // 28 and the mantissa fits 96 bits. Overflow when that would take the scale below 0.
  static std::expected<Decimal, DecimalError> fit(U256 t, uint32_t scale, bool negative,
                                                  Rounding mode, uint32_t digit = 0,
                                                  bool sticky = false) {
    const uint32_t min_drop = scale > Decimal::kMaxScale ? scale - Decimal::kMaxScale : 0;
    uint32_t dropped = 0;
    // Drops `n` digits at once (n <= 19), keeping the first dropped digit and the sticky flag.
    auto drop = [&](uint32_t n) {
      sticky = sticky || digit != 0;
      const uint64_t below = pow10_u64(n - 1);
      const uint64_t rem = t.divmod_small(below * 10);
      digit = static_cast<uint32_t>(rem / below);
      sticky = sticky || (rem % below) != 0;
      dropped += n;
    };
    // Digits that must go in any case.
    while (dropped < min_drop) drop(std::min<uint32_t>(19, min_drop - dropped));
    for (;;) {
      U256 r = t;
      if (mode == Rounding::HalfEven && (digit > 5 || (digit == 5 && (sticky || t.odd())))) {
        r.add_one();
      }
      if (r.fits96()) return make(r.low128(), negative, scale - dropped);
      if (dropped == scale) return std::unexpected(DecimalError::Overflow);
      // Far too wide: drop several digits at once while at least that many are surely needed
      // (t >= 2^96 * 10^n means more than n further digits must go).
      uint32_t n = 1;
      if (!t.fits96() && (t.w[3] != 0 || t.w[2] >= (uint64_t(1) << 36))) {
        // t >= 2^164 > 2^96 * 10^20.
        n = std::min<uint32_t>(19, scale - dropped);
      }
      drop(n);
    }
  }

  // Magnitude of d at a scale >= its own.
  static U256 scaled(const Decimal& d, uint32_t scale) {
    U256 m = U256::of(mantissa(d));
    m.mul_pow10(scale - d.scale_);
    return m;
  }
  static int compare_magnitude(const Decimal& a, const Decimal& b) {
    const uint32_t s = std::max(a.scale_, b.scale_);
    return compare(scaled(a, s), scaled(b, s));
  }
};

namespace {
using A = DecimalAccess;
}

Decimal Decimal::from_int(int64_t v) {
  const bool neg = v < 0;
  const uint64_t mag = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  return A::make(mag, neg, 0);
}

std::optional<Decimal> Decimal::from_parts(uint32_t lo, uint32_t mid, uint32_t hi, bool negative,
                                           uint32_t scale) {
  if (scale > kMaxScale) return std::nullopt;
  return Decimal(lo, mid, hi, negative && (lo | mid | hi) != 0, scale);
}

std::optional<Decimal> Decimal::parse_plain(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  u128 m = 0;
  uint32_t digits = 0, frac = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    ++digits;
    if (point && ++frac > kMaxScale) return std::nullopt;
    m = m * 10 + static_cast<unsigned>(c - '0');
    if (m >= kMantissaEnd) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return A::make(m, neg, frac);
}

bool Decimal::is_zero() const { return (lo_ | mid_ | hi_) == 0; }
bool Decimal::is_negative() const { return negative_ && !is_zero(); }

std::expected<Decimal, DecimalError> Decimal::add(const Decimal& o) const {
  const uint32_t s = std::max(scale_, o.scale_);
  U256 a = A::scaled(*this, s);
  const U256 b = A::scaled(o, s);
  bool neg = negative_;
  if (negative_ == o.negative_) {
    a.add(b);
  } else if (compare(a, b) >= 0) {
    a.sub(b);
  } else {
    U256 r = b;
    r.sub(a);
    a = r;
    neg = o.negative_;
  }
  return A::fit(a, s, neg, Rounding::HalfEven);
}

std::expected<Decimal, DecimalError> Decimal::sub(const Decimal& o) const {
  return add(o.negated());
}

std::expected<Decimal, DecimalError> Decimal::mul(const Decimal& o) const {
  return A::fit(mul_wide(A::mantissa(*this), A::mantissa(o)), scale_ + o.scale_,
                negative_ != o.negative_, Rounding::HalfEven);
}

std::expected<Decimal, DecimalError> Decimal::div(const Decimal& o) const {
  const u128 d = A::mantissa(o);
  if (d == 0) return std::unexpected(DecimalError::DivideByZero);
  const bool neg = negative_ != o.negative_;
  // Long division, one decimal digit at a time: value = (q + r / d) / 10^scale. q and 10 * r stay
  // below 2^100.
  u128 q = A::mantissa(*this) / d;
  u128 r = A::mantissa(*this) % d;
  int scale = static_cast<int>(scale_) - static_cast<int>(o.scale_);
  for (; scale < 0; ++scale) {
    q = q * 10 + (r * 10) / d;
    r = (r * 10) % d;
    if (q >= kMantissaEnd) return std::unexpected(DecimalError::Overflow);
  }
  while (r != 0 && scale < static_cast<int>(kMaxScale)) {
    const u128 next = q * 10 + (r * 10) / d;
    if (next >= kMantissaEnd) break;
    q = next;
    r = (r * 10) % d;
    ++scale;
  }
  const uint32_t digit = static_cast<uint32_t>((r * 10) / d);
  const bool sticky = (r * 10) % d != 0;
  return A::fit(U256::of(q), static_cast<uint32_t>(scale), neg, Rounding::HalfEven, digit, sticky);
}

Decimal Decimal::floor_to_step(const Decimal& step) const {
  if (step.is_zero() || step.negative_) return *this;
  const u128 m = A::mantissa(*this);
  const u128 sm = A::mantissa(step);
  U256 result;
  if (scale_ >= step.scale_) {
    // The step at this value's scale; when it is larger than the value the multiple is 0.
    const U256 wide_step = A::scaled(step, scale_);
    if (compare(wide_step, U256::of(m)) <= 0) {
      const u128 n = m / wide_step.low128();
      result = U256::of(n * sm);  // <= m / 10^(scale_ - step.scale_)
    }
  } else {
    // The value at the step's scale, less its remainder modulo the step.
    result = A::scaled(*this, step.scale_);
    u128 rem = m % sm;
    for (uint32_t i = scale_; i < step.scale_; ++i) rem = (rem * 10) % sm;
    result.sub(U256::of(rem));
  }
  // Cannot fail: the magnitude does not exceed this value's, so scale 0 always fits.
  return *A::fit(result, step.scale_, negative_, Rounding::Down);
}

Decimal Decimal::trunc_to_scale(uint32_t scale) const {
  if (scale >= scale_) return *this;
  U256 t = U256::of(A::mantissa(*this));
  for (uint32_t n = scale_ - scale; n > 0;) {
    const uint32_t k = std::min<uint32_t>(n, 19);
    t.divmod_small(pow10_u64(k));
    n -= k;
  }
  return A::make(t.low128(), negative_, scale);
}

Decimal Decimal::negated() const {
  Decimal r = *this;
  r.negative_ = !negative_ && !is_zero();
  return r;
}

Decimal Decimal::abs() const {
  Decimal r = *this;
  r.negative_ = false;
  return r;
}

Decimal Decimal::normalized() const {
  u128 m = A::mantissa(*this);
  if (m == 0) return Decimal();
  uint32_t s = scale_;
  while (s > 0 && m % 10 == 0) {
    m /= 10;
    --s;
  }
  return A::make(m, negative_, s);
}

bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const bool an = a.is_negative(), bn = b.is_negative();
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  int c = DecimalAccess::compare_magnitude(a, b);
  if (an) c = -c;
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::string Decimal::to_string() const {
  u128 m = A::mantissa(*this);
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  while (digits.size() <= scale_) digits.push_back('0');
  std::string out;
  out.reserve(digits.size() + 2);
  if (is_negative()) out.push_back('-');
  for (size_t i = digits.size(); i-- > 0;) {
    out.push_back(digits[i]);
    if (i == scale_ && i != 0) out.push_back('.');
  }
  return out;
}

std::optional<Decimal> parse_decimal(std::string_view text) {
  if (auto plain = Decimal::parse_plain(text)) return plain;
  const size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return std::nullopt;
  const auto base = Decimal::parse_plain(text.substr(0, e));
  if (!base) return std::nullopt;

  std::string_view exp = text.substr(e + 1);
  bool exp_neg = false;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    exp_neg = exp[0] == '-';
    exp.remove_prefix(1);
  }
  if (exp.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (const char c : exp) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > Decimal::kMaxScale) return std::nullopt;
  }
  const uint32_t n = static_cast<uint32_t>(magnitude);
  const uint32_t scale = base->scale();
  const u128 m = DecimalAccess::mantissa(*base);
  const bool neg = base->is_negative();

  if (!exp_neg) {
    if (n <= scale) return DecimalAccess::make(m, neg, scale - n);
    // An integer: mantissa * 10^(n - scale) at scale 0, if it fits.
    U256 wide = U256::of(m);
    wide.mul_pow10(n - scale);
    if (!wide.fits96()) return std::nullopt;
    return DecimalAccess::make(wide.low128(), neg, 0);
  }
  auto fitted = DecimalAccess::fit(U256::of(m), scale + n, neg, Rounding::HalfEven);
  if (!fitted) return std::nullopt;  // cannot happen: the mantissa already fits
  return *fitted;
}

std::string decimal_text(const Decimal& d) { return d.normalized().to_string(); }

}  // namespace morvik
