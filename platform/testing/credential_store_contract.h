#pragma once
// The behaviour every CredentialStore must show, as a typed GoogleTest suite. A test file
// instantiates it with a traits type giving
//   static std::unique_ptr<CredentialStore> make();
//   static std::optional<std::string> skip_reason();   // nothing: run the tests
// and, for a store that limits the size of a value, static constexpr size_t kMaxValueBytes.
// Each test works under a service name of its own ("morvik-test-" and random digits) and deletes
// what it wrote, so a real store keeps none of it and a developer's own entries are never touched.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "platform/credential_store.h"

namespace morvik::platform::test {

inline constexpr size_t kLongestValueBytes = 8192;

// A value of `length` bytes in a token's alphabet, different at every place and for every length,
// so that a part put in the wrong place, or a part of another value, shows.
inline std::string long_value(size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string value(length, ' ');
  for (size_t i = 0; i < length; ++i) value[i] = kAlphabet[(i * 7 + i / 64 + length) % 64];
  return value;
}

template <typename Traits>
class CredentialStoreContract : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = Traits::skip_reason()) GTEST_SKIP() << *reason;
    store_ = Traits::make();
    service_ = "morvik-test-" + random_hex(8);
  }

  void TearDown() override {
    if (!store_) return;
    for (const auto& [service, name] : opened_) {
      if (auto entry = store_->open(service, name)) (void)(*entry)->remove();
    }
  }

  std::unique_ptr<CredentialEntry> open(const std::string& name) { return open_in(service_, name); }

  std::unique_ptr<CredentialEntry> open_in(const std::string& service, const std::string& name) {
    auto entry = store_->open(service, name);
    EXPECT_TRUE(entry.has_value()) << entry.error().text();
    if (!entry) return nullptr;
    opened_.emplace_back(service, name);
    return std::move(*entry);
  }

  // The stored value as text, "<none>" for a missing entry; a failure fails the test.
  static std::string read_text(const CredentialEntry& entry) {
    auto value = entry.read();
    EXPECT_TRUE(value.has_value()) << value.error().text();
    if (!value) return "<error>";
    return *value ? (*value)->str() : "<none>";
  }

  static void write_ok(CredentialEntry& entry, std::string_view value) {
    auto written = entry.write(value);
    ASSERT_TRUE(written.has_value()) << written.error().text();
  }

  std::unique_ptr<CredentialStore> store_;
  std::string service_;
  std::vector<std::pair<std::string, std::string>> opened_;
};

TYPED_TEST_SUITE_P(CredentialStoreContract);

TYPED_TEST_P(CredentialStoreContract, WritesReadsBackOverwritesAndDeletes) {
  auto entry = this->open("okx-api-key");
  ASSERT_TRUE(entry);
  EXPECT_EQ(this->read_text(*entry), "<none>");

  this->write_ok(*entry, "first");
  EXPECT_EQ(this->read_text(*entry), "first");

  this->write_ok(*entry, "second");
  EXPECT_EQ(this->read_text(*entry), "second");
  auto again = this->open("okx-api-key");  // a second handle sees the same entry
  ASSERT_TRUE(again);
  EXPECT_EQ(this->read_text(*again), "second");

  auto removed = entry->remove();
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(this->read_text(*again), "<none>");
}

TYPED_TEST_P(CredentialStoreContract, MissingEntryIsNotAFailure) {
  auto entry = this->open("never-written");
  ASSERT_TRUE(entry);
  auto value = entry->read();
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_FALSE(value->has_value());
  auto removed = entry->remove();
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_FALSE(*removed);
}

TYPED_TEST_P(CredentialStoreContract, KeepsValuesByteForByte) {
  const std::string values[] = {
      "구독 토큰 — 한국어 값 ✓ 😀",
      R"({"api_key":"k","passphrase":"p\"q","secret":"a\\b"})",
      "  leading and trailing blanks  ",
      std::string("nul\0inside", 10),
      std::string(kLongestValueBytes, 'x'),
      "",
  };
  auto entry = this->open("subscription-token");
  ASSERT_TRUE(entry);
  for (const auto& value : values) {
    this->write_ok(*entry, value);
    auto read = entry->read();
    ASSERT_TRUE(read.has_value()) << read.error().text();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->str(), value);
  }
}

// Values as long as long tokens, to the longest the shell stores, across the 2,560 bytes one
// Windows credential holds: each read back whole, replaced by a shorter and by a longer one, and
// deleted as one.
TYPED_TEST_P(CredentialStoreContract, KeepsLongValuesWholeAndDeletesThemAsOne) {
  auto entry = this->open("subscription-token");
  ASSERT_TRUE(entry);
  for (size_t length : {2048u, 2559u, 2560u, 2561u, 4096u, 5120u, 5121u, 7000u, 8192u}) {
    SCOPED_TRACE(length);
    const std::string value = long_value(length);
    this->write_ok(*entry, value);
    EXPECT_EQ(this->read_text(*entry), value);
  }
  this->write_ok(*entry, "short");
  EXPECT_EQ(this->read_text(*entry), "short");
  this->write_ok(*entry, long_value(kLongestValueBytes));
  EXPECT_EQ(this->read_text(*entry), long_value(kLongestValueBytes));
  this->write_ok(*entry, long_value(3000));
  EXPECT_EQ(this->read_text(*entry), long_value(3000));

  auto removed = entry->remove();
  ASSERT_TRUE(removed.has_value()) << removed.error().text();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(this->read_text(*entry), "<none>");
  this->write_ok(*entry, "again");  // nothing of the long value comes back
  EXPECT_EQ(this->read_text(*entry), "again");
}

TYPED_TEST_P(CredentialStoreContract, EntriesAreKeptApartByServiceAndName) {
  const std::string other_service = this->service_ + "-other";
  auto a = this->open("subscription-token");
  auto b = this->open("subscription-refresh-token");
  auto c = this->open_in(other_service, "subscription-token");
  auto korean = this->open("한국어-항목");
  ASSERT_TRUE(a && b && c && korean);
  this->write_ok(*a, "a");
  this->write_ok(*b, "b");
  this->write_ok(*c, "c");
  this->write_ok(*korean, "k");
  ASSERT_TRUE(a->remove().value_or(false));
  EXPECT_EQ(this->read_text(*a), "<none>");
  EXPECT_EQ(this->read_text(*b), "b");
  EXPECT_EQ(this->read_text(*c), "c");
  EXPECT_EQ(this->read_text(*korean), "k");
}

TYPED_TEST_P(CredentialStoreContract, RefusesNamesThatCannotAddressAnEntry) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "okx-api-key"},
      {this->service_, ""},
      {this->service_, "a\nb"},
      {this->service_, "a\rb"},
      {"mor\tvik", "okx-api-key"},
      {this->service_, "\xff\xfe"},
      {this->service_, std::string("a\0b", 3)},
  };
  for (const auto& [service, name] : cases) {
    auto entry = this->store_->open(service, name);
    ASSERT_FALSE(entry.has_value()) << "service=" << service << " name=" << name;
    EXPECT_EQ(entry.error().kind, CredentialStoreError::Kind::InvalidName);
    EXPECT_FALSE(entry.error().text().empty());
  }
}

REGISTER_TYPED_TEST_SUITE_P(CredentialStoreContract, WritesReadsBackOverwritesAndDeletes,
                            MissingEntryIsNotAFailure, KeepsValuesByteForByte,
                            KeepsLongValuesWholeAndDeletesThemAsOne,
                            EntriesAreKeptApartByServiceAndName,
                            RefusesNamesThatCannotAddressAnEntry);

}  // namespace morvik::platform::test
