// The credential store on Linux: items of the Secret Service (gnome-keyring, KWallet, KeePassXC)
// in its default collection, found by the attributes service, name and target. The calls are
// libsecret's synchronous ones and block the calling thread, each for at most a bound: a locked
// keyring asks the user to unlock it, and an unlock prompt nobody answers would otherwise hold the
// caller (a command, the start-up) for ever.

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/credential_store.h"
#include "platform/linux/secret_service_store.h"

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

// Cancels one call when it has not ended within the bound.
class CallBound {
 public:
  explicit CallBound(std::chrono::milliseconds bound)
      : cancellable_(g_cancellable_new()), watcher_([this, bound] {
          std::unique_lock lock(mutex_);
          if (!ended_cv_.wait_for(lock, bound, [this] { return ended_; })) {
            timed_out_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~CallBound() {
    finish();
    g_object_unref(cancellable_);
  }
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // Ends the watch; true when the bound passed and the call was cancelled.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    return timed_out_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  bool timed_out_ = false;
  std::thread watcher_;  // last: starts once the rest is ready
};

CredentialStoreError service_error(std::string_view action, GError* raw) {
  std::unique_ptr<GError, ErrorFree> error(raw);
  return CredentialStoreError{
      CredentialStoreError::Kind::Unavailable,
      fmt::format("Secret Service {} 실패: {}", action,
                  error && error->message ? error->message : "알 수 없는 오류")};
}

// The error of a call, or of its bound when that passed first.
CredentialStoreError call_error(std::string_view action, GError* raw, CallBound& bound,
                                std::chrono::milliseconds limit) {
  if (bound.finish()) {
    g_clear_error(&raw);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return CredentialStoreError{
        CredentialStoreError::Kind::Unavailable,
        fmt::format("Secret Service {} 실패: {}초 안에 응답이 없음(키체인이 잠겨 있으면 잠금을 "
                    "해제한 뒤 다시 시도하세요)",
                    action, seconds)};
  }
  return service_error(action, raw);
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string_view service, std::string_view name,
                     std::chrono::milliseconds bound)
      : service_(service), name_(name), target_(credential_target(service, name)), bound_(bound) {}

  std::expected<std::optional<SecretString>, CredentialStoreError> read() const override {
    GError* error = nullptr;
    CallBound bound(bound_);
    std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookupv_binary_sync(
        schema(), attributes().get(), bound.cancellable(), &error));
    if (error) return std::unexpected(call_error("조회", error, bound, bound_));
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
    CallBound bound(bound_);
    const gboolean stored =
        secret_password_storev_binary_sync(schema(), attributes().get(), SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value.get(), bound.cancellable(), &error);
    if (error) return std::unexpected(call_error("저장", error, bound, bound_));
    if (!stored) return std::unexpected(service_error("저장", nullptr));
    return {};
  }

  std::expected<bool, CredentialStoreError> remove() override {
    GError* error = nullptr;
    CallBound bound(bound_);
    const gboolean removed =
        secret_password_clearv_sync(schema(), attributes().get(), bound.cancellable(), &error);
    if (error) return std::unexpected(call_error("삭제", error, bound, bound_));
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
  std::chrono::milliseconds bound_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds bound) : bound_(bound) {}

  std::expected<std::unique_ptr<CredentialEntry>, CredentialStoreError> open(
      std::string_view service, std::string_view name) override {
    if (auto ok = check_entry_names(service, name); !ok) return std::unexpected(ok.error());
    return std::make_unique<SecretServiceEntry>(service, name, bound_);
  }

 private:
  std::chrono::milliseconds bound_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds call_bound) {
  return std::make_unique<SecretServiceStore>(call_bound);
}

std::unique_ptr<CredentialStore> make_credential_store() {
  return make_secret_service_store(kSecretServiceCallBound);
}

}  // namespace morvik::platform
