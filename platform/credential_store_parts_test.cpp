// A store that keeps only 2,560 bytes in one entry (as Windows' Credential Manager does), parted:
// over the in-memory store with that limit, whose entries the tests read and damage directly.

#include "platform/credential_store_parts.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/credential_store_contract.h"
#include "platform/testing/memory_credential_store.h"

namespace morvik::platform {

namespace {

using test::long_value;
using test::MemoryCredentialStore;
using Operation = MemoryCredentialStore::Operation;

constexpr size_t kEntryBytes = 2560;

std::shared_ptr<MemoryCredentialStore> limited_memory() {
  auto memory = std::make_shared<MemoryCredentialStore>();
  memory->limit_value_bytes(kEntryBytes);
  return memory;
}

}  // namespace

struct PartedMemoryTraits {
  static std::unique_ptr<CredentialStore> make() {
    return make_parted_credential_store(limited_memory(), kEntryBytes);
  }
  static std::optional<std::string> skip_reason() { return std::nullopt; }
};

namespace test {
INSTANTIATE_TYPED_TEST_SUITE_P(PartedMemory, CredentialStoreContract, PartedMemoryTraits);
}  // namespace test

namespace {

// The parted store and the entries below it.
struct Parted {
  std::shared_ptr<MemoryCredentialStore> memory = limited_memory();
  std::unique_ptr<CredentialStore> store = make_parted_credential_store(memory, kEntryBytes);

  std::unique_ptr<CredentialEntry> entry() {
    auto opened = store->open("morvik", "subscription-token");
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : nullptr;
  }
  // What the entry below holds: the head (part 0) or a part of a slot.
  std::optional<std::string> below(char slot, int part) const {
    if (part == 0) return memory->value("morvik", "subscription-token");
    return memory->value(service_of(slot, part), "subscription-token");
  }
  void put_below(char slot, int part, std::string_view value) {
    memory->put(part == 0 ? "morvik" : service_of(slot, part), "subscription-token", value);
  }
  void remove_below(char slot, int part) {
    auto e = memory->open(part == 0 ? "morvik" : service_of(slot, part), "subscription-token");
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE((*e)->remove().value_or(false));
  }
  static std::string service_of(char slot, int part) {
    return "morvik.part-" + std::string(1, slot) + std::to_string(part);
  }
};

// The value read back as text, "<none>" for none, or "ERR:" and the error.
std::string read_back(const CredentialEntry& entry) {
  auto value = entry.read();
  if (!value) return "ERR:" + value.error().text();
  return *value ? (*value)->str() : "<none>";
}

TEST(PartedCredentialStore, AValueThatFitsIsStoredInTheEntryItselfAsBefore) {
  for (const std::string& value : {std::string("short"), long_value(kEntryBytes)}) {
    Parted p;
    auto entry = p.entry();
    ASSERT_TRUE(entry->write(value).has_value());
    EXPECT_EQ(p.below('a', 0), value);
    EXPECT_EQ(p.memory->size(), 1u);
  }
  // One written by an earlier version, which stored every value whole, reads as it was.
  Parted p;
  p.put_below('a', 0, R"({"api_key":"k","passphrase":"p","secret":"s"})");
  EXPECT_EQ(read_back(*p.entry()), R"({"api_key":"k","passphrase":"p","secret":"s"})");
}

TEST(PartedCredentialStore, A8192ByteValueTakesFourEntriesOfAtMostTheLimit) {
  Parted p;
  auto entry = p.entry();
  ASSERT_TRUE(entry->write(long_value(8192)).has_value());
  EXPECT_EQ(p.memory->size(), 4u);
  for (int part = 0; part < 4; ++part) {
    ASSERT_TRUE(p.below('a', part)) << part;
    EXPECT_LE(p.below('a', part)->size(), kEntryBytes);
  }
  EXPECT_EQ(read_back(*entry), long_value(8192));
}

// A set of parts that does not make the value the head names is a damaged value, never a
// shorter one; parts the head does not name are not read.
TEST(PartedCredentialStore, APartialSetIsDamagedAndNeverReadShortened) {
  const std::string kDamaged = "ERR:나뉘어 저장된 값이 온전하지 않음(";
  struct Case {
    const char* name;
    std::function<void(Parted&)> change;
    std::string read;  // the whole value's read, or the start of the error
  };
  const std::vector<Case> cases = {
      {"a part missing", [](Parted& p) { p.remove_below('a', 2); }, kDamaged + "3번째 조각이 없음"},
      {"the last part missing", [](Parted& p) { p.remove_below('a', 3); },
       kDamaged + "4번째 조각이 없음"},
      {"a part of another write",
       [](Parted& p) { p.put_below('a', 1, "0123456789abcdef\n" + p.below('a', 1)->substr(17)); },
       kDamaged + "2번째 조각이 다른 값의 것"},
      {"a part cut short",
       [](Parted& p) {
         auto part = *p.below('a', 3);
         p.put_below('a', 3, part.substr(0, part.size() - 1));
       },
       kDamaged + "조각의 길이가 맞지 않음"},
      {"a part grown", [](Parted& p) { p.put_below('a', 2, *p.below('a', 2) + "x"); },
       kDamaged + "조각의 길이가 맞지 않음"},
      {"a head that cannot be read",
       [](Parted& p) { p.put_below('a', 0, p.below('a', 0)->substr(0, 30)); },
       kDamaged + "머리 정보"},
      {"a stale part after the last", [](Parted& p) { p.put_below('a', 4, "stale"); },
       long_value(8192)},
      {"stale parts in the other slot",
       [](Parted& p) {
         p.put_below('b', 1, *p.below('a', 1));
         p.put_below('b', 2, "junk");
       },
       long_value(8192)},
      {"the head gone", [](Parted& p) { p.remove_below('a', 0); }, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parted p;
    auto entry = p.entry();
    ASSERT_TRUE(entry->write(long_value(8192)).has_value());
    c.change(p);
    const std::string read = read_back(*entry);
    if (c.read.starts_with("ERR:")) {
      EXPECT_TRUE(read.starts_with(c.read)) << read;
    } else {
      EXPECT_EQ(read, c.read);
    }
    // Deleted, nothing of it is left, stale parts included; written again, it reads whole.
    ASSERT_TRUE(entry->remove().has_value());
    EXPECT_EQ(p.memory->size(), 0u);
    ASSERT_TRUE(entry->write(long_value(6000)).has_value());
    EXPECT_EQ(read_back(*entry), long_value(6000));
  }
}

// The store below refuses a write part way (the first part, the second, the third, the head):
// the write fails, the value stored before reads whole, and no part of the refused write stays.
TEST(PartedCredentialStore, AWriteRefusedPartWayLeavesTheEarlierValueWhole) {
  const std::vector<std::optional<std::string>> earlier_values = {
      std::nullopt, std::string("short"), long_value(3000), long_value(8192)};
  for (const auto& earlier : earlier_values) {
    for (size_t passing : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << (earlier ? earlier->size() : 0) << " bytes before, "
                                      << passing << " writes taken");
      Parted p;
      auto entry = p.entry();
      if (earlier) {
        ASSERT_TRUE(entry->write(*earlier).has_value());
      }
      const size_t entries_before = p.memory->size();
      p.memory->fail(Operation::Write, "키체인이 쓰기를 거부함", passing);
      auto written = entry->write(long_value(8192));
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().text(), "키체인이 쓰기를 거부함");
      EXPECT_EQ(read_back(*entry), earlier ? *earlier : "<none>");
      EXPECT_EQ(p.memory->size(), entries_before) << "a part of the refused write stayed";

      p.memory->clear_failure(Operation::Write);
      ASSERT_TRUE(entry->write(long_value(8192)).has_value());
      EXPECT_EQ(read_back(*entry), long_value(8192));
      EXPECT_EQ(p.memory->size(), 4u) << "the earlier value's parts are gone";
    }
  }
}

TEST(PartedCredentialStore, ValuesBeyondWhatEightEntriesHoldAreRefusedAndOneLikeAHeadIsKept) {
  Parted p;
  auto entry = p.entry();
  ASSERT_TRUE(entry->write("before").has_value());
  auto refused = entry->write(std::string(8 * kEntryBytes, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("값이 너무 김: 20480바이트"))
      << refused.error().text();
  EXPECT_EQ(read_back(*entry), "before");

  // A value that begins as a head does is not taken for one.
  const std::string like_a_head = std::string("\0morvik-credential-parts/1\na 3 9 ", 33) + "x";
  ASSERT_TRUE(entry->write(like_a_head).has_value());
  EXPECT_EQ(read_back(*entry), like_a_head);
}

// The store below refuses one delete of a parted value's (the head's, or any part's after it):
// a refused head leaves the value whole and the delete fails; a refused part, once the head is
// gone, leaves nothing readable, so the delete is reported as done, and the next delete or write
// finishes the parts left.
TEST(PartedCredentialStore, ADeleteReportsTrulyWhetherTheValueIsStillStored) {
  // The head, then the parts of both slots, the last first: 1 + 2 * 7 deletes below.
  for (size_t passing = 0; passing <= 2 * (kMaxCredentialParts - 1); ++passing) {
    SCOPED_TRACE(testing::Message() << passing << " deletes taken");
    for (bool then_write : {false, true}) {
      Parted p;
      auto entry = p.entry();
      ASSERT_TRUE(entry->write(long_value(8192)).has_value());
      p.memory->fail(Operation::Remove, "삭제 거부", passing);
      auto removed = entry->remove();
      if (passing == 0) {
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error().text(), "삭제 거부");
        EXPECT_EQ(read_back(*entry), long_value(8192)) << "a failed delete changed the value";
      } else {
        ASSERT_TRUE(removed.has_value()) << removed.error().text();
        EXPECT_TRUE(*removed);
        EXPECT_EQ(read_back(*entry), "<none>");
      }
      p.memory->clear_failure(Operation::Remove);
      if (then_write) {
        ASSERT_TRUE(entry->write(long_value(3000)).has_value());
        EXPECT_EQ(read_back(*entry), long_value(3000));
        EXPECT_EQ(p.memory->size(), 2u) << "parts of the deleted value stayed";
      } else {
        auto again = entry->remove();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, passing == 0);
        EXPECT_EQ(p.memory->size(), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace morvik::platform
