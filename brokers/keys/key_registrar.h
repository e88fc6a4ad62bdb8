#pragma once
// Registration of an exchange API key: the key's account configuration is read from the exchange
// with the candidate key itself, a key that may withdraw or may not trade is refused, and only a
// key that passes is written to the credential store as its credential record.

#include <expected>
#include <string>
#include <string_view>

#include "brokers/keys/keychain.h"
#include "brokers/okx/api_credentials.h"
#include "brokers/okx/client.h"
#include "brokers/okx/key_registration_error.h"
#include "brokers/okx/queries.h"

namespace morvik::brokers::keys {

using okx::AccountConfig;
using okx::KeyRegistrationError;

// One registration: a client without credentials of its own on a fresh transport, and the
// keychain that receives the key. Lives for one call and is then dropped.
class KeyRegistrar {
 public:
  KeyRegistrar(okx::OkxClient okx, Keychain keychain);

  // (`register` is a keyword in C++.) Checks the three values (none empty after trimming, none
  // holding a control character) before any request, reads the account configuration signed with
  // the candidate key, refuses WithdrawPermission / NoTradePermission, stores the record under
  // `key_ref` and returns the configuration. A refusal or a failed exchange query leaves the
  // credential store untouched. The credentials are wiped on every path.
  std::expected<AccountConfig, KeyRegistrationError> register_key(std::string_view key_ref,
                                                                  ApiCredentials credentials);

  okx::OkxClient okx;
  Keychain keychain;
};

// True when one of the permissions, lower-cased in ASCII, contains "withdraw".
bool has_withdraw_permission(const AccountConfig& config);
// True when one of the permissions, lower-cased in ASCII, contains "trade" and not "withdraw".
bool has_trade_permission(const AccountConfig& config);

}  // namespace morvik::brokers::keys
