#pragma once
// An in-memory credential store for tests: entries live in a map shared by the store and the
// entries it opened, and each operation (open, read, write, remove) can be told to fail on its own.
// Names are checked as the real stores check them. Safe to use from several threads.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"

namespace morvik::platform::test {

class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Operation { Open, Read, Write, Remove };

  MemoryCredentialStore();

  std::expected<std::unique_ptr<CredentialEntry>, CredentialStoreError> open(
      std::string_view service, std::string_view name) override;

  // From now on every call of `op` fails with the message (kind Unavailable, or InvalidName for
  // Open), until `clear_failure`; with `after`, the next `after` calls still succeed and those
  // that follow fail (a store that takes the first part of a long value and refuses the second).
  // Entries already opened are affected too.
  void fail(Operation op, std::string message, size_t after = 0);
  // As `fail`, for one call only: the call after the next `after` fails, and the rest succeed.
  void fail_once(Operation op, std::string message, size_t after = 0);
  void clear_failure(Operation op);
  // Writes of a value longer than `bytes` fail, as a store that keeps only so much in one entry
  // refuses them (nothing: no limit).
  void limit_value_bytes(std::optional<size_t> bytes);

  // The stored value of an entry, or nothing.
  std::optional<std::string> value(std::string_view service, std::string_view name) const;
  // Stores a value directly, as if an earlier run had written it.
  void put(std::string_view service, std::string_view name, std::string_view value);
  // Number of stored entries.
  size_t size() const;
  // Number of calls of `op` so far, failed ones included.
  size_t calls(Operation op) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvik::platform::test
