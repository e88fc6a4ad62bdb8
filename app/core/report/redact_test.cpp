#include "app/core/report/redact.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace morvik::core::report {
namespace {

TEST(RedactTest, Steps) {
  const std::string hex64 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Bearer tokens, any case of the ASCII word, up to the next white space.
      {"auth: Bearer abc.def ok then", "auth: Bearer [redacted] ok then"},
      {"BEARER x\ty", "BEARER [redacted]\ty"},
      {"bearer x\xE3\x80\x80y", "bearer [redacted]\xE3\x80\x80y"},
      {"Bearer  two", "Bearer [redacted] two"},
      {"ends with Bearer ", "ends with Bearer [redacted]"},
      {"Bearer\tabc", "Bearer\tabc"},
      {"Bearer a Bearer b", "Bearer [redacted] Bearer [redacted]"},
      // User directories.
      {"at C:\\Users\\kim\\AppData\\x.db", "at C:\\Users\\~\\AppData\\x.db"},
      {"/home/kim", "/home/~"},
      {"/home/kim/.config and /Users/lee/Library", "/home/~/.config and /Users/~/Library"},
      {"/home//x", "/home//x"},
      {"ends /home/", "ends /home/"},
      {"/home/a/home/b/c", "/home/~/home/~/c"},
      // Long token-like runs.
      {std::string(31, 'a'), std::string(31, 'a')},
      {"x " + std::string(32, 'a') + " y", "x [redacted] y"},
      {"hash sha256:" + hex64, "hash sha256:" + hex64},
      {"hash sha256 " + hex64, "hash sha256 [redacted]"},
      {"/abcdefgh/ijklmnop/qrstuvwx/yzabcdef/ghij", "[redacted]"},
      {"key=" + std::string(40, 'Z'), "[redacted]"},
      {"짧은 메시지", "짧은 메시지"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact(c.in), c.out);
  }
}

TEST(RedactTest, CutsToCharactersNotBytes) {
  std::string korean;
  for (int i = 0; i < 2000; ++i) korean += "가";
  const std::string r = redact(korean);
  EXPECT_EQ(utf8_length(r), 1500u);
  EXPECT_EQ(r.size(), 4500u);
  EXPECT_TRUE(utf8_valid(r));
  EXPECT_EQ(redact(std::string(1500, '.')).size(), 1500u);
}

}  // namespace
}  // namespace morvik::core::report
