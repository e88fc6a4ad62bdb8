#pragma once
// Handle of the credential store for the entries of one service (the shell uses "morvik"): where
// an API key is kept as its credential record.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "brokers/okx/api_credentials.h"
#include "brokers/okx/key_registration_error.h"
#include "platform/credential_store.h"

namespace morvik::brokers::keys {

using okx::ApiCredentials;
// Serialize "키체인 데이터 직렬화 실패: {}", Store "키체인 저장 실패: {}", Access "키체인 접근
// 오류: {}". Declared beside KeyRegistrationError, which carries it.
using okx::KeychainError;

class Keychain {
 public:
  Keychain(std::string service, std::shared_ptr<platform::CredentialStore> store);

  const std::string& service() const { return service_; }

  // Writes the credential record of the credentials into the entry `key_ref` of the service,
  // replacing an earlier one. The credentials are wiped on every path. Failures: Serialize (the
  // record cannot be written), Access (the entry cannot be opened), Store (the write failed),
  // each with the store's text.
  std::expected<void, KeychainError> store_api_credentials(std::string_view key_ref,
                                                           ApiCredentials credentials);

 private:
  std::string service_;
  std::shared_ptr<platform::CredentialStore> store_;
};

}  // namespace morvik::brokers::keys
