/*
 * Builds the record, opens its entry and writes it, in that order; a failure at one step returns
 * its own kind of error and skips the later steps.
 */
#include "brokers/keys/keychain.h"

#include <utility>

#include "brokers/keys/credential_record.h"

namespace morvik::brokers::keys {

Keychain::Keychain(std::string service, std::shared_ptr<platform::CredentialStore> store)
    : service_(std::move(service)), store_(std::move(store)) {}

std::expected<void, KeychainError> Keychain::store_api_credentials(std::string_view key_ref,
                                                                   ApiCredentials credentials) {
  // `credentials` is this call's own copy, wiped when the call returns.
  auto record = credential_record_json(credentials);
  // Checked before the store is touched, so credentials that cannot form a record leave an earlier
  // entry as it was.
  if (!record) return std::unexpected(KeychainError::Serialize{std::move(record.error())});
  auto entry = store_->open(service_, key_ref);
  if (!entry) return std::unexpected(KeychainError::Access{entry.error().text()});
  if (auto written = (*entry)->write(record->view()); !written) {
    return std::unexpected(KeychainError::Store{written.error().text()});
  }
  return {};
}

}  // namespace morvik::brokers::keys
