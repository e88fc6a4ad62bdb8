/*
 * Checks the time texts in both directions, the calendar dates and the counting sleeper against
 * fixed instants. Expected values come from at(), which builds an instant from calendar parts
 * without using the code under test. The range tests sit on the first and last nanosecond that
 * UtcTime can hold, where a wrong order of arithmetic would overflow.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <optional>

namespace morvik {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  // The parts are added in whole seconds and become nanoseconds only with the last term. That is
  // why 1677-09-21 01:00 can be built although midnight of that day lies outside the range.
  // Nothing is checked here, so the final instant has to fit.
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(Rfc3339, StoreFormWritesOffsetAndShortestExactFraction) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "2024-03-05T07:08:09+00:00"},
      {123000000, "2024-03-05T07:08:09.123+00:00"},
      {100000000, "2024-03-05T07:08:09.100+00:00"},
      {123456000, "2024-03-05T07:08:09.123456+00:00"},
      {123456789, "2024-03-05T07:08:09.123456789+00:00"},
      {1, "2024-03-05T07:08:09.000000001+00:00"},
  };
  // Only the fraction changes between cases. 100,000,000 ns must give .100 and not .1, since the
  // fraction has 3, 6 or 9 digits.
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(at(2024, 3, 5, 7, 8, 9, c.ns)), c.text);
}

TEST(Rfc3339, ExchangeFormAlwaysHasThreeDigitsAndZ) {
  // The dropped 999,999 ns would round up to .124; the expected .123 pins truncation.
  EXPECT_EQ(rfc3339_millis_z(at(2024, 3, 5, 7, 8, 9, 123999999)), "2024-03-05T07:08:09.123Z");
  EXPECT_EQ(rfc3339_millis_z(at(1999, 12, 31, 23, 59, 59)), "1999-12-31T23:59:59.000Z");
}

TEST(Rfc3339, ParsesOffsetsToUtcAndRefusesMalformed) {
  EXPECT_EQ(parse_rfc3339("2024-03-05T07:08:09+00:00"), at(2024, 3, 5, 7, 8, 9));
  EXPECT_EQ(parse_rfc3339("2024-03-05T07:08:09.5Z"), at(2024, 3, 5, 7, 8, 9, 500000000));
  EXPECT_EQ(parse_rfc3339("2024-03-05T09:08:09+02:00"), at(2024, 3, 5, 7, 8, 9));
  // A negative offset moves the instant later: 00:30 at -01:00 is 01:30 UTC.
  EXPECT_EQ(parse_rfc3339("2024-03-01T00:30:00-01:00"), at(2024, 3, 1, 1, 30, 0));
  // Each text fails for its own reason, among them a missing offset, a day that February lacks,
  // hour 24, a dot without digits, text after the "Z" and an offset without its colon.
  for (const char* bad :
       {"", "2024-03-05", "2024-03-05T07:08:09", "2024-02-30T00:00:00Z", "2024-03-05T24:00:00Z",
        "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09Zjunk", "2024-03-05T07:08:09+0000"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

// A four-digit year reaches far past the instants a signed 64-bit nanosecond count holds; such a
// text is refused instead of overflowing (an artifact's generated_at comes from outside).
TEST(Rfc3339, RefusesInstantsOutsideTheTimeRange) {
  // The largest count, 9,223,372,036,854,775,807 ns, falls at 23:47:16.854775807 on 2262-04-11.
  // The cases take this instant and the next nanosecond, and do the same at the lower end.
  const UtcTime latest = UtcTime::max();
  const UtcTime earliest = UtcTime::min();
  struct Case {
    const char* text;
    std::optional<UtcTime> expected;
  } cases[] = {
      {"2262-04-11T23:47:16.854775807Z", latest},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-12T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", earliest},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-20T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      // The offset moves an instant across the edge either way.
      {"2262-04-11T23:59:59+01:00", at(2262, 4, 11, 22, 59, 59)},
      {"2262-04-12T00:30:00+01:00", at(2262, 4, 11, 23, 30, 0)},
      {"2262-04-11T23:30:00-01:00", std::nullopt},
      {"1677-09-21T00:00:00-01:00", at(1677, 9, 21, 1, 0, 0)},
      {"1677-09-21T01:00:00+01:00", std::nullopt},
      {"1969-12-31T23:59:59.999999999Z", at(1969, 12, 31, 23, 59, 59, 999999999)},
  };
  // The limit applies to the UTC instant, not to the written time: 2262-04-12T00:30:00+01:00 is
  // 23:30 on the 11th and still fits on the date, but lies past 23:47:16 only when the offset is
  // smaller.
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

TEST(Rfc3339, RoundTripsThroughTheStoreForm) {
  // 42,000 ns is written as .000042, so the leading zeros of the fraction must survive the way
  // back.
  const UtcTime t = at(2031, 7, 1, 0, 0, 0, 42000);
  EXPECT_EQ(parse_rfc3339(rfc3339_utc(t)), t);
}

TEST(Dates, UtcCalendarDateAndStrictText) {
  // One nanosecond before midnight still belongs to the leap day.
  EXPECT_EQ(date_text(utc_date(at(2024, 2, 29, 23, 59, 59, 999999999))), "2024-02-29");
  EXPECT_EQ(parse_date("2024-02-29"), sys_days{year{2024} / 2 / 29});
  // The first text has the right shape but names no real day; the others do not have exactly ten
  // characters.
  for (const char* bad : {"2023-02-29", "2024-2-29", "2024-02-29T00:00:00Z", "20240229", ""})
    EXPECT_FALSE(parse_date(bad).has_value()) << bad;
}

TEST(Sleepers, NoSleeperOnlyCounts) {
  NoSleeper s;
  s.sleep(milliseconds{300});
  s.sleep(milliseconds{500});
  EXPECT_EQ(s.total, milliseconds{800});
  EXPECT_EQ(s.calls, 2u);
}

}  // namespace
}  // namespace morvik
