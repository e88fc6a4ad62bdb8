#pragma once
// The shell's test world: the fake exchange and the fake signal server on loopback, a temporary
// application data directory, and a credential store, either the in-memory one (which can be
// told to fail) or the real Secret Service (under scripts/with-keyring.sh). The environment hands
// down the fakes' addresses and the fake signal server's artifact key.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/core/store/testing/store_fixtures.h"
#include "app/shell/settings.h"
#include "app/shell/shell_env.h"
#include "app/shell/token_storage.h"
#include "base/crypto.h"
#include "base/json.h"
#include "platform/testing/memory_credential_store.h"
#include "testing/fake_exchange.h"
#include "testing/fake_signal_server.h"

namespace morvik::shell::test {

using core::store::test::file_bytes;
using core::store::test::TempDir;
using core::store::test::write_bytes;
using morvik::test::FakeExchange;
using morvik::test::FakeSignalServer;
using platform::test::MemoryCredentialStore;

enum class StoreKind { Memory, SecretService };

inline std::string store_kind_name(StoreKind kind) {
  return kind == StoreKind::Memory ? "Memory" : "SecretService";
}

// Nothing when the real Secret Service may be used; else why not.
inline std::optional<std::string> secret_service_missing() {
  const char* flag = std::getenv("MORVIK_SECRET_SERVICE");
  if (flag && std::string(flag) == "1") return std::nullopt;
  return "MORVIK_SECRET_SERVICE is not 1; run under scripts/with-keyring.sh";
}

// The real Secret Service with the service "morvik" moved to a name of the test's own, so tests
// that run at the same time (and a developer's own entries) never meet.
class RenamedServiceStore final : public platform::CredentialStore {
 public:
  explicit RenamedServiceStore(std::unique_ptr<platform::CredentialStore> inner)
      : inner_(std::move(inner)), service_("morvik-test-" + random_hex(8)) {}
  std::expected<std::unique_ptr<platform::CredentialEntry>, platform::CredentialStoreError> open(
      std::string_view service, std::string_view name) override {
    return inner_->open(service == kCredentialService ? std::string_view(service_) : service, name);
  }

 private:
  std::unique_ptr<platform::CredentialStore> inner_;
  std::string service_;
};

class ShellEnvWorld {
 public:
  explicit ShellEnvWorld(StoreKind kind = StoreKind::Memory) : kind_(kind) {
    if (kind == StoreKind::Memory) {
      memory = std::make_shared<MemoryCredentialStore>();
      raw_store = memory;
    } else {
      raw_store = std::make_shared<RenamedServiceStore>(platform::make_credential_store());
    }
    env = make_shell_env(
        Deployment{.exchange_base_url = exchange.base_url(),
                   .signal_server_url = signal.url(),
                   .maker_site_url = "http://127.0.0.1:9",
                   .artifact_public_key_hex = hex_lower(signal.signer().public_key())},
        raw_store, "app.morvik.test");
    env.data_dir_override = dir.path();
    env.sleeper = &sleeper;
    exchange.set_account_config(
        {{"acctId", "12345678"}, {"uid", "9911"}, {"type", "1"}, {"perm", "read_only,trade"}});
    clear_entries();
  }
  ~ShellEnvWorld() { clear_entries(); }
  ShellEnvWorld(const ShellEnvWorld&) = delete;
  ShellEnvWorld& operator=(const ShellEnvWorld&) = delete;

  // An entry's value through the raw store (not remembered), or nothing.
  std::optional<std::string> raw_entry(std::string_view name) const {
    auto e = raw_store->open(kCredentialService, name);
    if (!e) return std::nullopt;
    auto v = (*e)->read();
    if (!v || !v->has_value()) return std::nullopt;
    return (*v)->str();
  }
  // As raw_entry; of a token entry, the token it holds (the entry itself when it holds none).
  std::optional<std::string> entry(std::string_view name) const {
    auto value = raw_entry(name);
    if (!value || (name != kAccessTokenEntry && name != kRefreshTokenEntry)) return value;
    auto stored = parse_token_entry(*value);
    return stored ? stored->token.str() : *value;
  }
  // The server a token entry names: nothing for none, "" for a bare token.
  std::optional<std::string> entry_server(std::string_view name) const {
    auto value = raw_entry(name);
    if (!value) return std::nullopt;
    auto stored = parse_token_entry(*value);
    return stored && stored->server_url ? *stored->server_url : std::string();
  }
  void put(std::string_view name, std::string_view value) {
    auto e = raw_store->open(kCredentialService, name);
    if (e) (void)(*e)->write(value);
  }
  void clear_entries() {
    for (auto name : {kApiKeyEntry, kAccessTokenEntry, kRefreshTokenEntry}) {
      if (auto e = raw_store->open(kCredentialService, name)) (void)(*e)->remove();
    }
  }

  // The fake exchange's key as the credential record.
  std::string key_record() const {
    const auto& c = exchange.credentials();
    return R"({"api_key":")" + c.api_key + R"(","passphrase":")" + c.passphrase +
           R"(","secret":")" + c.secret + R"("})";
  }

  // The arguments of register_api_key with the fake exchange's key.
  Json key_args() const {
    const auto& c = exchange.credentials();
    return {{"apiKey", c.api_key}, {"secret", c.secret}, {"passphrase", c.passphrase}};
  }

  // Signed in with the fake signal server's tokens and the exchange key registered; the settings
  // name the server and, when `account` is given, the verified account.
  void configure(bool with_account = false) { configure_at(signal, with_account); }
  // The same, signed in at `server` with its current pair.
  void configure_at(const FakeSignalServer& server, bool with_account) {
    ShellSettings s;
    s.server_url = server.url();
    s.token_storage = "keyring";
    if (with_account) s.okx_account = AccountMasked{"12345678", "okx", "1***8", "okx-api-key"};
    save(s);
    put(kAccessTokenEntry, server.access_token());
    put(kRefreshTokenEntry, server.refresh_token());
    put(kApiKeyEntry, key_record());
  }

  void save(const ShellSettings& s) {
    auto saved = save_settings(dir.path(), s);
    if (!saved) throw std::runtime_error(saved.error().text());
  }
  std::optional<ShellSettings> settings() const {
    auto loaded = load_settings(dir.path());
    if (!loaded) throw std::runtime_error(loaded.error().text());
    return std::move(*loaded);
  }
  std::string settings_bytes() const { return file_bytes(settings_path(dir.path())); }

  size_t exchange_requests(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : exchange.requests())
      if (r.path == path) ++n;
    return n;
  }

  StoreKind kind() const { return kind_; }

  FakeExchange exchange;
  FakeSignalServer signal;
  TempDir dir{"morvik-shell"};
  NoSleeper sleeper;
  std::shared_ptr<MemoryCredentialStore> memory;  // only with StoreKind::Memory
  std::shared_ptr<platform::CredentialStore> raw_store;
  ShellEnv env;

 private:
  StoreKind kind_;
};

// A test run once over each credential store: `world_` over the store its parameter names; skipped
// with the real Secret Service when that may not be used.
class EachStoreTest : public testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::SecretService) {
      if (auto why = secret_service_missing()) GTEST_SKIP() << *why;
    }
    world_ = std::make_unique<ShellEnvWorld>(GetParam());
  }
  std::unique_ptr<ShellEnvWorld> world_;
};

}  // namespace morvik::shell::test
