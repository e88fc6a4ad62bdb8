/*
 * Converts between UtcTime, a signed 64-bit count of nanoseconds since the epoch, and text, and
 * supplies the real clocks and sleeper. Writing goes through split(), which breaks an instant into
 * calendar and clock fields, and date_part(). Reading goes the other way: read_date() and digits()
 * check the shape, then parse_rfc3339() applies the offset, checks the range and only then builds
 * the count. Text that does not fit yields nullopt, not an exception. The accessor functions at
 * the end each hand out one shared object.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <limits>
#include <thread>

namespace morvik {
namespace {

using namespace std::chrono;

// The time of day is never negative, also before 1970: h is 0..23, m and s are 0..59, nanos is
// 0..999,999,999.
struct Fields {
  year_month_day ymd;
  int64_t h, m, s, nanos;
};

Fields split(UtcTime t) {
  // Rounds down, not toward zero. One nanosecond before the epoch thus falls on 1969-12-31 with a
  // rest of 23:59:59.999999999; truncation would give 1970-01-01 and a negative rest.
  const auto day = floor<days>(t);
  const auto rest = t - day;
  const auto secs = floor<seconds>(rest);
  // For 07:08:09 the total is 25689: 25689 / 3600 is 7, 25689 / 60 is 428 and 428 % 60 is 8, and
  // 25689 % 60 is 9.
  const int64_t total = secs.count();
  return {year_month_day{day}, total / 3600, (total / 60) % 60, total % 60, (rest - secs).count()};
}

std::string date_part(const year_month_day& ymd) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Reads exactly n digits, with no sign or space allowed, and sets `out` only on success. Callers
// ask for 2 or 4 digits, so the value cannot overflow.
bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Looks at the first ten characters only; what may follow them is for the caller to check.
std::optional<year_month_day> read_date(std::string_view s) {
  int64_t y, mo, d;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d)) return std::nullopt;
  year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                     day{static_cast<unsigned>(d)}};
  // The digits alone would let 2023-02-29 or month 13 through; ok() knows month lengths and leap
  // years.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// True when `secs` whole seconds plus `nanos` (0..999,999,999) after the epoch fit in the signed
// 64-bit nanosecond count of UtcTime (about 1677-09-21 to 2262-04-11).
bool representable(int64_t secs, int64_t nanos) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMaxSeconds = kMax / 1'000'000'000;      // 9223372036, then .854775807
  constexpr int64_t kMinSeconds = kMin / 1'000'000'000 - 1;  // -9223372037, then .145224192
  if (secs > kMinSeconds && secs < kMaxSeconds) return true;
  // In the two edge seconds the fraction decides. At the top, nanos may reach 854,775,807. At the
  // bottom, the remainder is -854,775,808, so nanos must be at least 1,000,000,000 - 854,775,808 =
  // 145,224,192.
  if (secs == kMaxSeconds) return nanos <= kMax % 1'000'000'000;
  if (secs == kMinSeconds) return nanos >= 1'000'000'000 + kMin % 1'000'000'000;
  return false;
}

}  // namespace

std::string rfc3339_utc(UtcTime t) {
  const Fields f = split(t);
  std::string out = fmt::format("{}T{:02d}:{:02d}:{:02d}", date_part(f.ymd), f.h, f.m, f.s);
  if (f.nanos != 0) {
    // The coarser unit is tried first, so the shortest exact form wins: 123,000,000 gives .123 and
    // 123,456,000 gives .123456. The zero padding keeps the place value, so 1 gives .000000001.
    if (f.nanos % 1000000 == 0) {
      out += fmt::format(".{:03d}", f.nanos / 1000000);
    } else if (f.nanos % 1000 == 0) {
      out += fmt::format(".{:06d}", f.nanos / 1000);
    } else {
      out += fmt::format(".{:09d}", f.nanos);
    }
  }
  return out + "+00:00";
}

std::string rfc3339_millis_z(UtcTime t) {
  const Fields f = split(t);
  // Dividing drops the rest instead of rounding, so .999999999 becomes .999 and never has to carry
  // into the seconds.
  return fmt::format("{}T{:02d}:{:02d}:{:02d}.{:03d}Z", date_part(f.ymd), f.h, f.m, f.s,
                     f.nanos / 1000000);
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  const auto ymd = read_date(s);
  // The shortest accepted text has 20 characters, ending in "Z". This check also makes the fixed
  // positions read below valid.
  if (!ymd || s.size() < 20) return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  int64_t h, m, sec;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  // A leap second written as :60 is refused here as well.
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so a longer fraction is truncated to
      // nanoseconds.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nine digits: ".5" has n = 1, and eight multiplications make 5
    // into 500,000,000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 09:08:09+02:00
    // gives 120 minutes and becomes 07:08:09.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Whole seconds first (no year of four digits overflows them), then the range check, so that
  // the nanosecond count of the result cannot overflow.
  const int64_t utc_seconds = (sys_days{*ymd}.time_since_epoch().count() * int64_t{86400}) +
                              h * 3600 + m * 60 + sec - offset_min * 60;
  if (!representable(utc_seconds, nanos)) return std::nullopt;
  // Before the epoch the count is built from the next second down, so that no step leaves the
  // range.
  const int64_t count = utc_seconds >= 0
                            ? utc_seconds * 1'000'000'000 + nanos
                            : (utc_seconds + 1) * 1'000'000'000 + (nanos - 1'000'000'000);
  // At the lower limit, -9223372037 s with 145,224,192 ns gives -9,223,372,036,000,000,000 -
  // 854,775,808, exactly the smallest count.
  return UtcTime{nanoseconds{count}};
}

Date utc_date(UtcTime t) { return std::chrono::floor<std::chrono::days>(t); }

std::string date_text(Date d) { return date_part(year_month_day{d}); }

std::optional<Date> parse_date(std::string_view text) {
  // read_date() would ignore anything after the tenth character, so the length is fixed here.
  if (text.size() != 10) return std::nullopt;
  const auto ymd = read_date(text);
  if (!ymd) return std::nullopt;
  return sys_days{*ymd};
}

UtcTime SystemClock::now() {
  // The tick of system_clock differs between platforms, so it is converted to nanoseconds
  // explicitly.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Clock& system_clock() {
  // Built on the first call, once even when several threads call together; the reference stays
  // valid until the program ends.
  static SystemClock clock;
  return clock;
}

uint64_t SteadyClock::seconds() {
  // The starting point of steady_clock is unspecified, so only differences between two readings
  // mean anything.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

MonotonicClock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

void ThreadSleeper::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

Sleeper& thread_sleeper() {
  static ThreadSleeper sleeper;
  return sleeper;
}

}  // namespace morvik
