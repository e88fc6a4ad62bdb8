#pragma once
// The operating system's store of secrets: named entries, each holding one value (a text), grouped
// under a service name. On Windows it is the Credential Manager (generic credentials whose target
// name is "{name}.{service}"), on Linux the Secret Service. An interface, so tests can put an
// in-memory store in its place (platform/testing/memory_credential_store.h).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace morvik::platform {

// A failure of the credential store. `text()` is a short sentence (the store's own message where
// it gives one) that callers put after their own Korean prefix; it never holds a stored value.
struct CredentialStoreError {
  enum class Kind {
    InvalidName,  // the service or entry name cannot address an entry
    Unavailable,  // the store itself failed or could not be reached
  };
  Kind kind;
  std::string message;

  const std::string& text() const { return message; }
};

// One entry of the store, addressed by its service and name. The entry need not exist yet:
// `read` tells a missing entry apart from a failure, `write` creates or replaces it.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;

  // The stored value, or nothing when the entry does not exist.
  virtual std::expected<std::optional<SecretString>, CredentialStoreError> read() const = 0;
  // Stores the value (its bytes exactly), replacing an earlier value of the same entry.
  virtual std::expected<void, CredentialStoreError> write(std::string_view value) = 0;
  // Deletes the entry: true when one was deleted, false when there was none.
  virtual std::expected<bool, CredentialStoreError> remove() = 0;
};

// The credential store of the platform.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry `name` of `service`. Fails (InvalidName) when either name is refused by the store;
  // does not look at what is stored.
  virtual std::expected<std::unique_ptr<CredentialEntry>, CredentialStoreError> open(
      std::string_view service, std::string_view name) = 0;
};

// The store of the platform this program was built for (Secret Service on Linux, Credential
// Manager on Windows). Each platform's implementation file defines it.
std::unique_ptr<CredentialStore> make_credential_store();

// The target name of an entry: its name, "." and the service ("okx-api-key.morvik").
std::string credential_target(std::string_view service, std::string_view name);

// The check every store applies to the names of an entry before opening it: each name non-empty,
// valid UTF-8 and free of control characters.
std::expected<void, CredentialStoreError> check_entry_names(std::string_view service,
                                                            std::string_view name);

}  // namespace morvik::platform
