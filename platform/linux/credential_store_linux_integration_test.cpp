// The Secret Service store against a real Secret Service. Runs only with MORVIK_SECRET_SERVICE=1
// (scripts/with-keyring.sh sets it inside a private D-Bus session with gnome-keyring); with the
// variable set, an unreachable service fails the tests.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/credential_store.h"
#include "platform/testing/credential_store_contract.h"

namespace morvik::platform {

std::optional<std::string> secret_service_skip_reason() {
  const char* flag = std::getenv("MORVIK_SECRET_SERVICE");
  if (flag && std::string(flag) == "1") return std::nullopt;
  return "MORVIK_SECRET_SERVICE is not 1; run under scripts/with-keyring.sh to test against a "
         "real Secret Service";
}

struct SecretServiceTraits {
  static std::unique_ptr<CredentialStore> make() { return make_credential_store(); }
  static std::optional<std::string> skip_reason() { return secret_service_skip_reason(); }
};

namespace test {
INSTANTIATE_TYPED_TEST_SUITE_P(SecretService, CredentialStoreContract, SecretServiceTraits);
}  // namespace test

namespace {

// The value of the item that the default collection holds under the target attribute alone, as
// another tool (or the Windows-style target name) would address it.
std::optional<std::string> lookup_in_default_collection(const std::string& target) {
  GError* error = nullptr;
  auto failed = [&](const char* what) {
    if (!error) return false;
    ADD_FAILURE() << what << ": " << error->message;
    g_clear_error(&error);
    return true;
  };
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (failed("secret_service_get_sync")) return std::nullopt;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (failed("secret_collection_for_alias_sync")) return std::nullopt;
  if (!collection) {
    ADD_FAILURE() << "no default collection";
    return std::nullopt;
  }
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  GList* items = secret_collection_search_sync(collection, nullptr, attributes,
                                               SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  if (failed("secret_collection_search_sync")) return std::nullopt;
  std::optional<std::string> found;
  if (items) {
    EXPECT_EQ(g_list_length(items), 1u);
    if (SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data))) {
      found = secret_value_get_text(value);
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);
  return found;
}

TEST(SecretServiceStore, StoresInTheDefaultCollectionUnderTheTargetName) {
  if (auto reason = secret_service_skip_reason()) GTEST_SKIP() << *reason;
  auto store = make_credential_store();
  const std::string service = "morvik-test-target";
  auto entry = store->open(service, "okx-api-key");
  ASSERT_TRUE(entry.has_value()) << entry.error().text();
  ASSERT_TRUE((*entry)->write("값").has_value());
  EXPECT_EQ(lookup_in_default_collection("okx-api-key.morvik-test-target"), "값");
  EXPECT_TRUE((*entry)->remove().value_or(false));
  EXPECT_EQ(lookup_in_default_collection("okx-api-key.morvik-test-target"), std::nullopt);
}

}  // namespace
}  // namespace morvik::platform
