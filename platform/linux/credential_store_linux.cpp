// The credential store on Linux: items of the Secret Service (gnome-keyring, KWallet, KeePassXC)
// in its default collection, found by the attributes service, name and target. The calls are
// libsecret's synchronous ones and block the calling thread.

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/credential_store.h"

namespace morvik::platform {

namespace {

// The schema of every item this program stores. `target` is "{name}.{service}", the same name the
// Windows Credential Manager gives the entry.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "org.morvik.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

CredentialStoreError service_error(std::string_view action, GError* raw) {
  std::unique_ptr<GError, ErrorFree> error(raw);
  return CredentialStoreError{
      CredentialStoreError::Kind::Unavailable,
      fmt::format("Secret Service {} 실패: {}", action,
                  error && error->message ? error->message : "알 수 없는 오류")};
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string_view service, std::string_view name)
      : service_(service), name_(name), target_(credential_target(service, name)) {}

  std::expected<std::optional<SecretString>, CredentialStoreError> read() const override {
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_password_lookupv_binary_sync(schema(), attributes().get(), nullptr, &error));
    if (error) return std::unexpected(service_error("조회", error));
    if (!value) return std::optional<SecretString>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<SecretString>(SecretString(std::string(bytes, length)));
  }

  std::expected<void, CredentialStoreError> write(std::string_view text) override {
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    const std::string label = fmt::format("Morvik {}", target_);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_storev_binary_sync(schema(), attributes().get(), SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value.get(), nullptr, &error);
    if (error) return std::unexpected(service_error("저장", error));
    if (!stored) return std::unexpected(service_error("저장", nullptr));
    return {};
  }

  std::expected<bool, CredentialStoreError> remove() override {
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clearv_sync(schema(), attributes().get(), nullptr, &error);
    if (error) return std::unexpected(service_error("삭제", error));
    return removed != FALSE;
  }

 private:
  // Keys and values point into this entry's strings, which outlive every call.
  Attributes attributes() const {
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(service_.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("name"), const_cast<char*>(name_.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("target"),
                        const_cast<char*>(target_.c_str()));
    return table;
  }

  std::string service_;
  std::string name_;
  std::string target_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::unique_ptr<CredentialEntry>, CredentialStoreError> open(
      std::string_view service, std::string_view name) override {
    if (auto ok = check_entry_names(service, name); !ok) return std::unexpected(ok.error());
    return std::make_unique<SecretServiceEntry>(service, name);
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_credential_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace morvik::platform
