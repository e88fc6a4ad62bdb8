#include "app/shell/telemetry/known_secrets.h"

#include <algorithm>

#include "app/core/oauth/token_entry.h"
#include "brokers/keys/credential_record.h"

namespace morvik::shell {

namespace {

class RememberingEntry final : public platform::CredentialEntry {
 public:
  RememberingEntry(std::unique_ptr<platform::CredentialEntry> inner, KnownSecrets& secrets)
      : inner_(std::move(inner)), secrets_(secrets) {}

  std::expected<std::optional<SecretString>, platform::CredentialStoreError> read() const override {
    auto value = inner_->read();
    if (value && value->has_value()) secrets_.remember((*value)->view());
    return value;
  }
  std::expected<void, platform::CredentialStoreError> write(std::string_view value) override {
    secrets_.remember(value);
    return inner_->write(value);
  }
  std::expected<bool, platform::CredentialStoreError> remove() override { return inner_->remove(); }

 private:
  std::unique_ptr<platform::CredentialEntry> inner_;
  KnownSecrets& secrets_;
};

class RememberingStore final : public platform::CredentialStore {
 public:
  RememberingStore(std::shared_ptr<platform::CredentialStore> inner, KnownSecrets& secrets)
      : inner_(std::move(inner)), secrets_(secrets) {}

  std::expected<std::unique_ptr<platform::CredentialEntry>, platform::CredentialStoreError> open(
      std::string_view service, std::string_view name) override {
    auto entry = inner_->open(service, name);
    if (!entry) return std::unexpected(entry.error());
    return std::make_unique<RememberingEntry>(std::move(*entry), secrets_);
  }

 private:
  std::shared_ptr<platform::CredentialStore> inner_;
  KnownSecrets& secrets_;
};

}  // namespace

void KnownSecrets::add_locked(std::string_view value) {
  if (value.size() < kMinLength) return;
  for (const auto& known : values_)
    if (known.view() == value) return;
  values_.emplace_back(std::string(value));
  std::sort(values_.begin(), values_.end(),
            [](const SecretString& a, const SecretString& b) { return a.size() > b.size(); });
}

void KnownSecrets::remember(std::string_view value) {
  std::lock_guard lock(mutex_);
  add_locked(value);
  // A token entry names the server beside the token: the token is what a text may hold.
  if (auto token = core::oauth::tagged_entry_secret(value)) {
    add_locked(*token);
    return;
  }
  if (auto record = brokers::keys::parse_credential_record(value)) {
    add_locked(record->api_key.view());
    add_locked(record->secret.view());
    add_locked(record->passphrase.view());
  }
}

std::string KnownSecrets::scrub(std::string_view text) const {
  std::string out(text);
  std::lock_guard lock(mutex_);
  for (const auto& secret : values_) {
    const std::string_view s = secret.view();
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at)) {
      out.replace(at, s.size(), "[redacted]");
      at += 10;
    }
  }
  return out;
}

void KnownSecrets::clear() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

size_t KnownSecrets::size() const {
  std::lock_guard lock(mutex_);
  return values_.size();
}

KnownSecrets& known_secrets() {
  static KnownSecrets* secrets = new KnownSecrets();  // never destroyed: reports may run at exit
  return *secrets;
}

std::shared_ptr<platform::CredentialStore> remembering_store(
    std::shared_ptr<platform::CredentialStore> inner, KnownSecrets& secrets) {
  return std::make_shared<RememberingStore>(std::move(inner), secrets);
}

}  // namespace morvik::shell
