/*
 * Checks the crypto wrappers against fixed vectors and rejection cases, and also covers wipe from
 * the secret header. Digests and MACs are compared as lowercase hex, so those tests rely on
 * hex_lower as well. Base64 is checked in both directions for each alphabet.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/secret.h"

namespace morvik {
namespace {

TEST(Digests, KnownAnswers) {
  EXPECT_EQ(hex_lower(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block size is hashed first (RFC 4231 test case 6).
  const std::string long_key(131, '\xaa');
  EXPECT_EQ(
      hex_lower(hmac_sha256(long_key, "Test Using Larger Than Block-Size Key - Hash Key First")),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Base64, BothAlphabetsAndStrictDecoding) {
  // These 24 bits split into the sextets 62, 63, 63, 62, which hit exactly the two characters
  // where the alphabets differ.
  const std::string raw = "\xfb\xff\xfe";
  EXPECT_EQ(base64_standard(as_bytes(raw)), "+//+");
  EXPECT_EQ(base64_url_nopad(as_bytes(raw)), "-__-");
  EXPECT_EQ(base64_standard(as_bytes("ab")), "YWI=");
  EXPECT_EQ(base64_url_nopad(as_bytes("ab")), "YWI");
  EXPECT_EQ(base64_standard_decode("YWI="), Bytes({'a', 'b'}));
  EXPECT_EQ(base64_url_nopad_decode("YWI"), Bytes({'a', 'b'}));
  // In turn: missing padding, padding before the last character, an embedded space, and the
  // URL-safe alphabet.
  for (const char* bad : {"YWI", "YW=I", "Y WI=", "-__-"})
    EXPECT_FALSE(base64_standard_decode(bad).has_value()) << bad;
  for (const char* bad : {"YWI=", "+//+"})
    EXPECT_FALSE(base64_url_nopad_decode(bad).has_value()) << bad;
}

TEST(Random, FreshBytesEachCall) {
  // Two equal 128-bit draws are too unlikely to make this test flaky.
  const std::string a = random_hex(16), b = random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(Ed25519, RefusesTheAllZeroKey) {
  const std::array<uint8_t, 32> zero_key{};
  EXPECT_FALSE(ed25519_public_key_valid(zero_key));
}

TEST(Secret, WipeClearsInlineAndHeapStorage) {
  // In common standard libraries 5 characters fit the string's inline buffer, while 100 need a
  // heap block.
  for (size_t n : {5u, 100u}) {
    std::string s(n, 'x');
    const char* data = s.data();
    const size_t cap = s.capacity();
    wipe(s);
    EXPECT_TRUE(s.empty());
    // ASSERT stops the test here if the storage moved, because the loop below reads through the
    // old pointer.
    ASSERT_EQ(s.data(), data);  // storage kept, so it can be inspected
    for (size_t i = 0; i < cap; ++i) EXPECT_EQ(data[i], '\0');
  }
}

}  // namespace
}  // namespace morvik
