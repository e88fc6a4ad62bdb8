#include "base/utf8.h"

#include <gtest/gtest.h>

namespace morvik {
namespace {

TEST(Utf8, PrefixCountsCharactersNotBytes) {
  std::string korean;
  for (int i = 0; i < 300; ++i) korean += "한";
  const std::string cut = utf8_prefix(korean, 200);
  EXPECT_EQ(utf8_length(cut), 200u);
  EXPECT_EQ(cut.size(), 600u);
  EXPECT_TRUE(utf8_valid(cut));
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  // An invalid byte counts as one character and is kept as it is.
  EXPECT_EQ(utf8_prefix("\xff\xfe"
                        "a",
                        2),
            "\xff\xfe");
}

TEST(Utf8, ExcerptQuotesAShortPrefixWithoutCuttingACharacter) {
  const std::string ellipsis = "…";
  EXPECT_EQ(utf8_excerpt("short"), "short");
  EXPECT_EQ(utf8_excerpt(std::string(64, 'x')), std::string(64, 'x')) << "at the limit: whole";
  EXPECT_EQ(utf8_excerpt(std::string(1 << 20, 'x')), std::string(64, 'x') + ellipsis);
  std::string korean;
  for (int i = 0; i < 100; ++i) korean += "전";
  const std::string cut = utf8_excerpt(korean, 5);
  EXPECT_EQ(cut, "전전전전전" + ellipsis);
  EXPECT_TRUE(utf8_valid(cut));
  // Invalid bytes are never passed on as they are.
  EXPECT_EQ(utf8_excerpt("a\xff\xe2\x82", 2), "a\xEF\xBF\xBD" + ellipsis);
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(utf8_valid("plain 한국어 😀"));
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
    EXPECT_FALSE(utf8_valid(bad)) << bad;
}

TEST(Utf8, LossyReplacesEachInvalidByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("plain 한국어 😀"), "plain 한국어 😀");
  EXPECT_EQ(utf8_lossy(""), "");
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a" + fffd + "b");
  // A truncated sequence: each of its bytes is replaced, the text after it is kept.
  EXPECT_EQ(utf8_lossy("\xe2\x82"
                       "x한"),
            fffd + fffd + "x한");
  // Overlong forms and surrogates are not valid either.
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), fffd + fffd);
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), fffd + fffd + fffd);
  EXPECT_TRUE(utf8_valid(utf8_lossy("\x80\xf4\x90\x80\x80 \xfe")));
}

TEST(Utf8, TrimAndControlCharacters) {
  EXPECT_EQ(trim(" \t key \r\n"), "key");
  EXPECT_EQ(trim("\xe3\x80\x80key\xc2\xa0"), "key");  // ideographic and no-break spaces
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(has_control_char("a\r\nb"));
  EXPECT_TRUE(has_control_char(std::string("a\0b", 3)));
  EXPECT_TRUE(has_control_char("a\x7f"));
  EXPECT_FALSE(has_control_char("ordinary-Key_123 한"));
}

}  // namespace
}  // namespace morvik
