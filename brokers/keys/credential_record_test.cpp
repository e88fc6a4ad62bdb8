/*
 * Checks the text of a credential record in both directions. Credentials go through
 * credential_record_json, the text is compared with a literal or with the JSON library's own dump,
 * and parse_credential_record has to give the same values back. Each side is also fed what it
 * refuses: a value that is not UTF-8 when writing, text of the wrong shape when reading.
 */
#include "brokers/keys/credential_record.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace morvik::brokers::keys {
namespace {

using okx::ApiCredentials;

// The constructor takes key, secret, passphrase, while the record puts the passphrase before the
// secret; three distinct values make a swap visible.
TEST(CredentialRecord, IsCompactJsonWithMembersInNameOrder) {
  auto record = credential_record_json(ApiCredentials("key-1", "secret-2", "pass-3"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->str(), R"({"api_key":"key-1","passphrase":"pass-3","secret":"secret-2"})");
}

// Every value is escaped as a standard JSON writer escapes it and reads back to the same text.
TEST(CredentialRecord, EscapesLikeAJsonWriterAndReadsBack) {
  const std::string values[] = {
      "plain",
      R"(quo"te and back\slash)",
      "한국어 비밀 ✓ 😀",
      "slash/ tab\t newline\n cr\r bell\x07 esc\x1b del\x7f unit\x1f",
      "\b\f",
      "",
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    const ApiCredentials credentials(value + "k", value, "p" + value);
    auto record = credential_record_json(credentials);
    ASSERT_TRUE(record.has_value());
    OrderedJson expected;
    expected["api_key"] = value + "k";
    expected["passphrase"] = "p" + value;
    expected["secret"] = value;
    EXPECT_EQ(record->str(), expected.dump());

    auto back = parse_credential_record(record->view());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->api_key.str(), value + "k");
    EXPECT_EQ(back->secret.str(), value);
    EXPECT_EQ(back->passphrase.str(), "p" + value);
  }
}

TEST(CredentialRecord, RefusesTextThatIsNotUtf8WithoutQuotingIt) {
  // 0xff and 0xfe occur nowhere in UTF-8. The hyphen ends the second hex escape, which would
  // otherwise take the "c" as another digit.
  auto record = credential_record_json(ApiCredentials("key", "se\xff\xfe-cret", "pass"));
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error(), "secret 값이 올바른 UTF-8 텍스트가 아님");
}

TEST(CredentialRecord, ReadsOnlyAnObjectOfThreeStrings) {
  const char* malformed[] = {
      "",
      "not json",
      "[]",
      R"("api_key")",
      R"({"api_key":"k","passphrase":"p"})",
      R"({"api_key":"k","passphrase":"p","secret":7})",
      R"({"api_key":null,"passphrase":"p","secret":"s"})",
      R"({"api_key":"k","passphrase":"p","secret":"s"} trailing)",
  };
  for (const char* text : malformed) {
    EXPECT_FALSE(parse_credential_record(text).has_value()) << text;
  }
  // Member order and unknown members do not matter when reading.
  auto record =
      parse_credential_record(R"({ "secret": "s", "note": 1, "api_key": "k", "passphrase": "p" })");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->api_key.str(), "k");
  EXPECT_EQ(record->secret.str(), "s");
  EXPECT_EQ(record->passphrase.str(), "p");
}

}  // namespace
}  // namespace morvik::brokers::keys
