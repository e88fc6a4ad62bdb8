// The Credential Manager store against the system's Credential Manager (wine's in CI). Every test
// works under a service name of its own and deletes what it wrote.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <gtest/gtest.h>
#include <wincred.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "platform/credential_store.h"
#include "platform/testing/credential_store_contract.h"

namespace morvik::platform {

struct CredentialManagerTraits {
  static std::unique_ptr<CredentialStore> make() { return make_credential_store(); }
  static std::optional<std::string> skip_reason() { return std::nullopt; }
};

namespace test {
INSTANTIATE_TYPED_TEST_SUITE_P(CredentialManager, CredentialStoreContract, CredentialManagerTraits);
}  // namespace test

namespace {

// The credential as another program would read it, by its UTF-16 target name.
struct RawCredential {
  DWORD type = 0;
  DWORD persist = 0;
  std::string blob;
};

// The generic credentials whose target name begins with `prefix`, with their blob sizes.
std::map<std::wstring, size_t> targets_beginning(const std::wstring& prefix) {
  std::map<std::wstring, size_t> out;
  DWORD count = 0;
  CREDENTIALW** found = nullptr;
  const std::wstring filter = prefix + L"*";
  if (!::CredEnumerateW(filter.c_str(), 0, &count, &found)) return out;
  for (DWORD i = 0; i < count; ++i)
    if (found[i]->Type == CRED_TYPE_GENERIC)
      out.emplace(found[i]->TargetName, found[i]->CredentialBlobSize);
  ::CredFree(found);
  return out;
}

std::optional<RawCredential> read_raw(const wchar_t* target) {
  CREDENTIALW* raw = nullptr;
  if (!::CredReadW(target, CRED_TYPE_GENERIC, 0, &raw)) return std::nullopt;
  RawCredential out{
      raw->Type, raw->Persist,
      std::string(reinterpret_cast<const char*>(raw->CredentialBlob), raw->CredentialBlobSize)};
  ::CredFree(raw);
  return out;
}

class CredentialManagerStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    store_ = make_credential_store();
    service_ = "morvik-test-" + random_hex(8);
  }
  void TearDown() override {
    for (const char* name : {"okx-api-key", "구독-토큰"})
      if (auto entry = store_->open(service_, name)) (void)(*entry)->remove();
  }
  std::unique_ptr<CredentialEntry> open(std::string_view name) {
    auto entry = store_->open(service_, name);
    EXPECT_TRUE(entry.has_value()) << entry.error().text();
    return entry ? std::move(*entry) : nullptr;
  }
  std::wstring target(std::wstring_view name) const {
    return std::wstring(name) + L"." + std::wstring(service_.begin(), service_.end());
  }

  std::unique_ptr<CredentialStore> store_;
  std::string service_;
};

TEST_F(CredentialManagerStoreTest, WritesAGenericEnterpriseCredentialOfTheValuesUtf8Bytes) {
  const std::pair<std::string, std::wstring> cases[] = {
      {"okx-api-key", L"okx-api-key"},
      {"구독-토큰", L"\uAD6C\uB3C5-\uD1A0\uD070"},  // the target name is UTF-16, Hangul included
  };
  for (const auto& [name, wide_name] : cases) {
    SCOPED_TRACE(name);
    auto entry = open(name);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->write(R"({"api_key":"키","secret":"s"})").has_value());
    auto raw = read_raw(target(wide_name).c_str());
    ASSERT_TRUE(raw.has_value()) << "no credential under the target name";
    EXPECT_EQ(raw->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(raw->persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
    EXPECT_EQ(raw->blob, R"({"api_key":"키","secret":"s"})");
  }
}

// A long value as the Credential Manager holds it: credentials of at most 2,560 bytes each, the
// entry's own target first, the parts at its target name with ".part-a1", ".part-a2" ... after it;
// deleted, none of them is left.
TEST_F(CredentialManagerStoreTest, ALongValueTakesSeveralCredentialsOfAtMost2560BytesEach) {
  auto entry = open("okx-api-key");
  ASSERT_TRUE(entry);
  const std::string value = test::long_value(8192);
  ASSERT_TRUE(entry->write(value).has_value());
  const std::wstring head = target(L"okx-api-key");
  auto credentials = targets_beginning(head);
  ASSERT_EQ(credentials.size(), 4u) << "8,192 bytes in four credentials";
  EXPECT_TRUE(credentials.contains(head));
  for (const wchar_t* part : {L".part-a1", L".part-a2", L".part-a3"})
    EXPECT_TRUE(credentials.contains(head + part));
  for (const auto& [name, blob_size] : credentials) EXPECT_LE(blob_size, 2560u);
  auto read = entry->read();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->str(), value);

  ASSERT_TRUE(entry->remove().value_or(false));
  EXPECT_TRUE(targets_beginning(head).empty());
}

// Beyond what eight credentials hold: refused, with the earlier value whole.
TEST_F(CredentialManagerStoreTest, AValueBeyondWhatTheStoreHoldsIsRefusedAndTheOldOneKept) {
  auto entry = open("okx-api-key");
  ASSERT_TRUE(entry);
  const std::string earlier = test::long_value(5000);
  ASSERT_TRUE(entry->write(earlier).has_value());
  auto refused = entry->write(std::string(64 * 1024, 'y'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CredentialStoreError::Kind::Unavailable);
  EXPECT_TRUE(refused.error().text().starts_with("값이 너무 김: 65536바이트"))
      << refused.error().text();
  auto read = entry->read();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->str(), earlier);
}

}  // namespace
}  // namespace morvik::platform
