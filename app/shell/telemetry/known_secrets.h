#pragma once
// The exact secrets this process has seen in the credential store (API key, secret, passphrase,
// access and refresh tokens). Pattern-based redaction misses short secrets, so every report and
// feedback text also has these removed before it leaves the machine. Values are kept in wiped
// storage; safe to use from several threads.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "platform/credential_store.h"

namespace morvik::shell {

class KnownSecrets {
 public:
  // Values shorter than this are not remembered: removing one or two letters everywhere would
  // make a report unreadable.
  static constexpr size_t kMinLength = 4;

  // Remembers a stored value; an API-key record is also remembered field by field, and a token
  // entry by the token it holds (app/core/oauth/token_entry.h).
  void remember(std::string_view value);
  // The text with every remembered value replaced by "[redacted]" (longest first).
  std::string scrub(std::string_view text) const;
  void clear();
  size_t size() const;

 private:
  void add_locked(std::string_view value);

  mutable std::mutex mutex_;
  std::vector<SecretString> values_;
};

// The process's own list.
KnownSecrets& known_secrets();

// A credential store that remembers in `secrets` every value it reads or is asked to write.
std::shared_ptr<platform::CredentialStore> remembering_store(
    std::shared_ptr<platform::CredentialStore> inner, KnownSecrets& secrets = known_secrets());

}  // namespace morvik::shell
