/*
 * Checks the form of target names, runs the shared store contract on the in-memory store, and then
 * tries that store's failure switches one at a time on an entry opened beforehand.
 */
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include "platform/testing/credential_store_contract.h"
#include "platform/testing/memory_credential_store.h"

namespace morvik::platform {
namespace {

using test::MemoryCredentialStore;
using Operation = MemoryCredentialStore::Operation;

TEST(CredentialTarget, IsTheNameADotAndTheService) {
  EXPECT_EQ(credential_target("morvik", "okx-api-key"), "okx-api-key.morvik");
  EXPECT_EQ(credential_target("morvik", "subscription-refresh-token"),
            "subscription-refresh-token.morvik");
}

}  // namespace

struct MemoryTraits {
  static std::unique_ptr<CredentialStore> make() {
    return std::make_unique<MemoryCredentialStore>();
  }
  static std::optional<std::string> skip_reason() { return std::nullopt; }
};

namespace test {
// The macro derives further unqualified names from the suite's, so it must stand in the suite's
// own namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(Memory, CredentialStoreContract, MemoryTraits);
}  // namespace test

namespace {

// Each failure switch breaks its own operation only, and a failed write or delete changes nothing.
TEST(MemoryCredentialStore, EachOperationFailsOnItsOwn) {
  const Operation ops[] = {Operation::Open, Operation::Read, Operation::Write, Operation::Remove};
  for (Operation failing : ops) {
    SCOPED_TRACE(static_cast<int>(failing));
    MemoryCredentialStore store;
    store.put("morvik", "okx-api-key", "old");
    // Opened before the switch is set, so the case where opening fails still has an entry to read,
    // write and remove through.
    auto entry = store.open("morvik", "okx-api-key");
    ASSERT_TRUE(entry.has_value());
    store.fail(failing, "고장");

    auto reopened = store.open("morvik", "okx-api-key");
    auto read = (*entry)->read();
    auto written = (*entry)->write("new");
    EXPECT_EQ(reopened.has_value(), failing != Operation::Open);
    EXPECT_EQ(read.has_value(), failing != Operation::Read);
    EXPECT_EQ(written.has_value(), failing != Operation::Write);
    if (failing == Operation::Open) {
      EXPECT_EQ(reopened.error().kind, CredentialStoreError::Kind::InvalidName);
      EXPECT_EQ(reopened.error().text(), "고장");
    }
    if (failing == Operation::Write) {
      EXPECT_EQ(written.error().text(), "고장");
    }
    // Only a refused write keeps "old"; with Open, Read or Remove failing, the write through the
    // entry already held goes in and leaves "new".
    EXPECT_EQ(store.value("morvik", "okx-api-key"), failing == Operation::Write ? "old" : "new");

    auto removed = (*entry)->remove();
    EXPECT_EQ(removed.has_value(), failing != Operation::Remove);
    EXPECT_EQ(store.size(), failing == Operation::Remove ? 1u : 0u);

    store.clear_failure(failing);
    EXPECT_TRUE(store.open("morvik", "okx-api-key").has_value());
    // Three in every round: the open before the switch, the one under it and the one after
    // clearing. A refused open is counted too, or the Open round would give 2.
    EXPECT_EQ(store.calls(Operation::Open), 3u);
  }
}

}  // namespace
}  // namespace morvik::platform
