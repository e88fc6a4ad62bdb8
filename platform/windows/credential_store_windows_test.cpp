// The Credential Manager store against the system's Credential Manager (wine's in CI). Every test
// works under a service name of its own and deletes what it wrote.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <gtest/gtest.h>
#include <wincred.h>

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
  static constexpr size_t kMaxValueBytes = 2560;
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

TEST_F(CredentialManagerStoreTest, AValueBeyondWindowsBlobLimitIsRefusedAndTheOldOneKept) {
  auto entry = open("okx-api-key");
  ASSERT_TRUE(entry);
  const std::string longest(2560, 'x');
  ASSERT_TRUE(entry->write(longest).has_value());
  auto refused = entry->write(std::string(2561, 'y'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CredentialStoreError::Kind::Unavailable);
  EXPECT_EQ(refused.error().text(),
            "값이 너무 김: 2561바이트 (Windows 자격 증명 관리자는 한 항목에 2560바이트까지 저장)");
  auto read = entry->read();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->str(), longest);
}

}  // namespace
}  // namespace morvik::platform
