#include "app/core/report/error_report_limiter.h"

#include <gtest/gtest.h>

#include <string>

#include "base/time.h"

namespace morvik::core::report {
namespace {

using Kind = ReportAdmission::Kind;

// A monotonic clock that tests move by hand.
class ManualClock final : public MonotonicClock {
 public:
  uint64_t seconds() override { return now; }
  uint64_t now = 1000;
};

class LimiterTest : public testing::Test {
 protected:
  ReportAdmission check(const std::string& s, const std::string& m, const std::string& t) {
    return limiter.check(s, m, t, clock.seconds());
  }
  ManualClock clock;
  ErrorReportLimiter limiter{clock.seconds()};
};

TEST_F(LimiterTest, DuplicatesWithinTenMinutesGetTheFirstTraceId) {
  EXPECT_EQ(check("ui", "boom", "t1").kind, Kind::Send);
  clock.now += 599;
  EXPECT_EQ(check("ui", "boom", "t2"), (ReportAdmission{Kind::Duplicate, "t1"}));
  EXPECT_EQ(check("ui", "other", "t3").kind, Kind::Send) << "another message is no duplicate";
  EXPECT_EQ(check("panic", "boom", "t4").kind, Kind::Send) << "nor another source";
  clock.now += 1;  // 600 s after the first
  EXPECT_EQ(check("ui", "boom", "t5").kind, Kind::Send);
  clock.now += 10;
  EXPECT_EQ(check("ui", "boom", "t6"), (ReportAdmission{Kind::Duplicate, "t5"}));
}

TEST_F(LimiterTest, TwentyPerFixedWindow) {
  for (int i = 0; i < 20; ++i) {
    clock.now += 2;
    EXPECT_EQ(check("ui", "m" + std::to_string(i), "t").kind, Kind::Send) << i;
  }
  EXPECT_EQ(check("ui", "m20", "t").kind, Kind::RateLimited);
  // A refused report is not recorded: it is no duplicate later.
  clock.now = 1000 + 59;
  EXPECT_EQ(check("ui", "m20", "t").kind, Kind::RateLimited);
  clock.now = 1000 + 60;  // the window that began at 1000 has ended
  EXPECT_EQ(check("ui", "m20", "t20").kind, Kind::Send);
  EXPECT_EQ(limiter.sent_in_window(), 1u);
  // Duplicates are answered even while the window is full.
  EXPECT_EQ(check("ui", "m3", "x"), (ReportAdmission{Kind::Duplicate, "t"}));
}

TEST_F(LimiterTest, RecentMapIsPrunedThenEmptied) {
  // 64 entries, none expired: the next admission empties the map and records itself.
  for (int i = 0; i < 64; ++i) {
    if (i % 20 == 0) clock.now += 60;
    ASSERT_EQ(check("s", "m" + std::to_string(i), "t").kind, Kind::Send) << i;
  }
  EXPECT_EQ(limiter.recent_size(), 64u);
  clock.now += 60;
  EXPECT_EQ(check("s", "new", "t").kind, Kind::Send);
  EXPECT_EQ(limiter.recent_size(), 1u);
  EXPECT_EQ(check("s", "m0", "t").kind, Kind::Send) << "the emptied entries are gone";

  // With expired entries, pruning alone makes room.
  ErrorReportLimiter l2(0);
  for (uint64_t i = 0; i < 64; ++i) l2.check("s", std::to_string(i), "t", i * 60);
  EXPECT_EQ(l2.recent_size(), 64u);
  l2.check("s", "late", "t", 64 * 60);
  // At 3840 s the entries admitted up to 3240 s (55 of them) are expired: 9 remain, plus the
  // new one.
  EXPECT_EQ(l2.recent_size(), 9u + 1u);
}

TEST_F(LimiterTest, InstantsAfterNowCountAsJustNow) {
  ErrorReportLimiter l(500);
  EXPECT_EQ(l.check("s", "m", "t1", 400).kind, Kind::Send);
  EXPECT_EQ(l.check("s", "m", "t2", 300).kind, Kind::Duplicate);
}

}  // namespace
}  // namespace morvik::core::report
