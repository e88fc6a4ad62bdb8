/*
 * Runs the keychain against an in-memory store that can be told to fail an operation, then checks
 * both the returned error and what the store still holds.
 */
#include "brokers/keys/keychain.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/testing/memory_credential_store.h"

namespace morvik::brokers::keys {
namespace {

using platform::test::MemoryCredentialStore;
using Operation = MemoryCredentialStore::Operation;

class KeychainTest : public testing::Test {
 protected:
  // Must stay declared before keychain_, which is built from it: members are initialized in
  // declaration order. The tests use this pointer to inspect the store and make it fail.
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  Keychain keychain_{"morvik", store_};
};

TEST_F(KeychainTest, WritesTheRecordUnderTheKeyRefAndReplacesAnEarlierOne) {
  ASSERT_TRUE(keychain_.store_api_credentials("okx-api-key", ApiCredentials("k1", "s1", "p1")));
  // The quote inside the secret shows that the record escapes its values.
  ASSERT_TRUE(keychain_.store_api_credentials("okx-api-key", ApiCredentials("k2", "s\"2", "p2")));
  EXPECT_EQ(store_->value("morvik", "okx-api-key"),
            R"({"api_key":"k2","passphrase":"p2","secret":"s\"2"})");
  EXPECT_EQ(store_->size(), 1u);
}

TEST_F(KeychainTest, EachFailureHasItsOwnText) {
  // This value is the witness for all three failures below: none of them may replace it.
  store_->put("morvik", "okx-api-key", "earlier");

  store_->fail(Operation::Open, "entry refused");
  auto access = keychain_.store_api_credentials("okx-api-key", ApiCredentials("k", "s", "p"));
  ASSERT_FALSE(access.has_value());
  EXPECT_EQ(access.error(), KeychainError(KeychainError::Access{"entry refused"}));
  EXPECT_EQ(access.error().text(), "키체인 접근 오류: entry refused");
  store_->clear_failure(Operation::Open);

  store_->fail(Operation::Write, "store locked");
  auto store = keychain_.store_api_credentials("okx-api-key", ApiCredentials("k", "s", "p"));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().text(), "키체인 저장 실패: store locked");
  store_->clear_failure(Operation::Write);

  // The byte 0xFF occurs in no valid UTF-8 text, so no record can be built. The two opens counted
  // at the end are the refused one and the one before the failed write.
  auto serialize =
      keychain_.store_api_credentials("okx-api-key", ApiCredentials("k", "s\xff", "p"));
  ASSERT_FALSE(serialize.has_value());
  EXPECT_EQ(serialize.error().text(),
            "키체인 데이터 직렬화 실패: secret 값이 올바른 UTF-8 텍스트가 아님");

  EXPECT_EQ(store_->value("morvik", "okx-api-key"), "earlier");
  EXPECT_EQ(store_->calls(Operation::Open), 2u);  // the unserialisable record opened nothing
}

TEST_F(KeychainTest, AKeyRefTheStoreRefusesIsAnAccessError) {
  // The keychain does not check the key ref itself; the line feed is refused when the store opens
  // the entry.
  auto refused = keychain_.store_api_credentials("okx\napi", ApiCredentials("k", "s", "p"));
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().get<KeychainError::Access>(), nullptr);
  EXPECT_EQ(refused.error().text(), "키체인 접근 오류: 자격 증명 항목 이름에 제어 문자가 있음");
  EXPECT_EQ(store_->size(), 0u);
}

}  // namespace
}  // namespace morvik::brokers::keys
