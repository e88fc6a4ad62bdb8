#include "platform/host/notify_text.h"

#include <gtest/gtest.h>

#include <string>

namespace morvik::platform {
namespace {

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::u16string repeat16(std::u16string_view piece, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Utf16ForField, KeepsTheWholeCharactersThatFitBesideTheNul) {
  const std::u16string emoji = u"\U0001F4C8";  // two units
  struct Case {
    const char* what;
    std::string text;
    size_t field;
    std::u16string want;
  };
  const Case cases[] = {
      {"short text unchanged", "Morvik 리밸런싱 완료", kBalloonTitleUnits, u"Morvik 리밸런싱 완료"},
      {"empty text", "", kBalloonTextUnits, u""},
      {"exactly the room", repeat("a", 63), kBalloonTitleUnits, repeat16(u"a", 63)},
      {"one unit over", repeat("a", 64), kBalloonTitleUnits, repeat16(u"a", 63)},
      {"Hangul, one unit each", repeat("가", 300), kBalloonTextUnits, repeat16(u"가", 255)},
      {"a pair that fits to the last unit", repeat("a", 61) + "\U0001F4C8", kBalloonTitleUnits,
       repeat16(u"a", 61) + emoji},
      {"a pair whose low half would not fit is left out whole",
       repeat("a", 62) + "\U0001F4C8" + "b", kBalloonTitleUnits, repeat16(u"a", 62)},
      {"pairs only", repeat("\U0001F4C8", 200), kBalloonTextUnits, repeat16(emoji, 127)},
      {"invalid bytes shown as U+FFFD",
       "a\xFF\xC0"
       "b",
       kBalloonTitleUnits, u"a\uFFFD\uFFFDb"},
      {"a cut UTF-8 sequence at the end", "ab\xEA\xB0", kBalloonTitleUnits, u"ab\uFFFD\uFFFD"},
      {"a NUL ends the text", std::string("ab\0cd", 5), kBalloonTitleUnits, u"ab"},
      {"a field of one unit holds only the NUL", "abc", 1, u""},
      {"a field of no units", "abc", 0, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_for_field(c.text, c.field), c.want) << c.what;
  }
}

TEST(Utf16ForField, NeverEndsOnHalfAPairWhereverTheLimitFalls) {
  // Pairs and single units mixed, cut at every field size: the result fits, and its last unit is
  // never a high surrogate waiting for its other half.
  const std::string text = repeat("가\U0001F4C8a", 40);
  for (size_t field = 1; field <= 130; ++field) {
    const std::u16string cut = utf16_for_field(text, field);
    ASSERT_LE(cut.size() + 1, field) << field;
    if (!cut.empty()) {
      EXPECT_FALSE(cut.back() >= 0xD800 && cut.back() <= 0xDBFF) << field;
    }
    // Nothing that would have fitted was dropped: one more character would not fit.
    EXPECT_GT(cut.size() + 1 + 2, field) << field;
  }
}

TEST(BalloonText, IsTheCutBodyAndNeverEmpty) {
  EXPECT_EQ(balloon_text("체결 3건"), u"체결 3건");
  EXPECT_EQ(balloon_text(repeat("가", 300)), repeat16(u"가", 255));
  // An empty text would take the balloon down instead of showing it.
  EXPECT_EQ(balloon_text(""), u" ");
  EXPECT_EQ(balloon_text(std::string("\0x", 2)), u" ");
}

}  // namespace
}  // namespace morvik::platform
