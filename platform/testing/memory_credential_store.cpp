/*
 * Holds credentials in a map keyed by service and name, shared between the store and the entries
 * it opens, so a write through one entry is seen by another with the same key. Opening, reading,
 * writing and removing first pass through one gate that counts the call and may answer with a
 * failure the test has set. The store's own value, put and size go straight to the map, past the
 * gate.
 */
#include "platform/testing/memory_credential_store.h"

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace morvik::platform::test {

struct MemoryCredentialStore::State {
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> entries;
  mutable std::array<std::optional<std::string>, 4> failures;
  mutable std::array<size_t, 4> passes{};  // calls that still succeed before a failure set
  mutable std::array<bool, 4> once{};      // the failure set ends with its first failed call
  mutable std::array<size_t, 4> calls{};
  std::optional<size_t> max_value_bytes;

  // Counts the call and gives the failure set for it, if any. Caller holds the mutex.
  std::optional<CredentialStoreError> enter(Operation op) const {
    const auto i = static_cast<size_t>(op);
    ++calls[i];
    if (!failures[i]) return std::nullopt;
    // With after = 2, the first two calls pass and bring this to 0, and the third is the first to
    // fail.
    if (passes[i] > 0) {
      --passes[i];
      return std::nullopt;
    }
    // Copied first, because the reset below destroys the stored text.
    const std::string message = *failures[i];
    if (once[i]) failures[i].reset();
    const auto kind = op == Operation::Open ? CredentialStoreError::Kind::InvalidName
                                            : CredentialStoreError::Kind::Unavailable;
    return CredentialStoreError{kind, message};
  }
};

namespace {

using State = MemoryCredentialStore::State;
using Operation = MemoryCredentialStore::Operation;

class MemoryEntry final : public CredentialEntry {
 public:
  MemoryEntry(std::shared_ptr<State> state, std::string service, std::string name)
      : state_(std::move(state)), key_(std::move(service), std::move(name)) {}

  std::expected<std::optional<SecretString>, CredentialStoreError> read() const override {
    std::lock_guard lock(state_->mutex);
    if (auto failure = state_->enter(Operation::Read)) return std::unexpected(*failure);
    auto it = state_->entries.find(key_);
    // A missing entry is a success with an empty value, not an error.
    if (it == state_->entries.end()) return std::optional<SecretString>();
    return std::optional<SecretString>(SecretString(it->second));
  }

  std::expected<void, CredentialStoreError> write(std::string_view value) override {
    std::lock_guard lock(state_->mutex);
    if (auto failure = state_->enter(Operation::Write)) return std::unexpected(*failure);
    // Counted in bytes, not characters; a value exactly at the limit is stored, and a longer one
    // leaves the old entry in place.
    if (state_->max_value_bytes && value.size() > *state_->max_value_bytes)
      return std::unexpected(
          CredentialStoreError{CredentialStoreError::Kind::Unavailable,
                               "값이 너무 김: " + std::to_string(value.size()) + "바이트"});
    state_->entries[key_] = std::string(value);
    return {};
  }

  std::expected<bool, CredentialStoreError> remove() override {
    std::lock_guard lock(state_->mutex);
    if (auto failure = state_->enter(Operation::Remove)) return std::unexpected(*failure);
    return state_->entries.erase(key_) > 0;
  }

 private:
  std::shared_ptr<State> state_;
  std::pair<std::string, std::string> key_;
};

}  // namespace

MemoryCredentialStore::MemoryCredentialStore() : state_(std::make_shared<State>()) {}

std::expected<std::unique_ptr<CredentialEntry>, CredentialStoreError> MemoryCredentialStore::open(
    std::string_view service, std::string_view name) {
  {
    // The set failure comes before the name check, so an open with bad names still counts and can
    // use up a one-time failure.
    std::lock_guard lock(state_->mutex);
    if (auto failure = state_->enter(Operation::Open)) return std::unexpected(*failure);
  }
  if (auto ok = check_entry_names(service, name); !ok) return std::unexpected(ok.error());
  // The entry shares ownership of the state and so stays usable after the store is gone. Opening
  // adds nothing to the map.
  return std::make_unique<MemoryEntry>(state_, std::string(service), std::string(name));
}

void MemoryCredentialStore::fail(Operation op, std::string message, size_t after) {
  std::lock_guard lock(state_->mutex);
  state_->failures[static_cast<size_t>(op)] = std::move(message);
  state_->passes[static_cast<size_t>(op)] = after;
  state_->once[static_cast<size_t>(op)] = false;
}

void MemoryCredentialStore::fail_once(Operation op, std::string message, size_t after) {
  // fail takes the mutex itself, so it must return before the lock below; it also clears the once
  // flag, which is why the flag is set afterwards.
  fail(op, std::move(message), after);
  std::lock_guard lock(state_->mutex);
  state_->once[static_cast<size_t>(op)] = true;
}

void MemoryCredentialStore::limit_value_bytes(std::optional<size_t> bytes) {
  std::lock_guard lock(state_->mutex);
  state_->max_value_bytes = bytes;
}

void MemoryCredentialStore::clear_failure(Operation op) {
  std::lock_guard lock(state_->mutex);
  // The leftover pass count and once flag have no effect without a failure, and fail sets both
  // anew.
  state_->failures[static_cast<size_t>(op)].reset();
}

std::optional<std::string> MemoryCredentialStore::value(std::string_view service,
                                                        std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find({std::string(service), std::string(name)});
  if (it == state_->entries.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::put(std::string_view service, std::string_view name,
                                std::string_view value) {
  std::lock_guard lock(state_->mutex);
  // Not subject to the byte limit.
  state_->entries[{std::string(service), std::string(name)}] = std::string(value);
}

size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

size_t MemoryCredentialStore::calls(Operation op) const {
  std::lock_guard lock(state_->mutex);
  // Calls that failed are included, as enter counts before it decides.
  return state_->calls[static_cast<size_t>(op)];
}

}  // namespace morvik::platform::test
