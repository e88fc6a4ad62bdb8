// register_api_key: checks a candidate exchange key with the exchange, stores it, records the
// verified account and replaces the run engine, all with the runner slot held.
#include <fmt/format.h>

#include "app/shell/account_record.h"
#include "app/shell/commands/commands.h"
#include "app/shell/data_dir.h"
#include "app/shell/engine_assembly.h"
#include "base/log.h"
#include "brokers/keys/key_registrar.h"

namespace morvik::shell {

namespace {

namespace okx = brokers::okx;

// The key entry as it was before the registration (nothing when none was stored), to put back
// when the new key cannot be recorded with its account.
struct KeyBefore {
  bool known = false;  // false: it could not be read
  std::optional<SecretString> value;
};

KeyBefore read_key_before(platform::CredentialStore& store) {
  auto entry = store.open(kCredentialService, kApiKeyEntry);
  if (!entry) return {};
  auto value = (*entry)->read();
  if (!value) return {};
  return {true, std::move(*value)};
}

// Puts the earlier key back (or removes the new one when there was none, or when the earlier one
// is not known), so the key entry and the recorded account stay one pair.
void restore_key(platform::CredentialStore& store, const KeyBefore& before) {
  auto log = logger("morvik_shell::commands");
  auto entry = store.open(kCredentialService, kApiKeyEntry);
  if (!entry) {
    log->error("키 복원 실패: {}", entry.error().text());
    return;
  }
  if (before.known && before.value) {
    if (auto w = (*entry)->write(before.value->view()); !w)
      log->error("키 복원 실패: {}", w.error().text());
  } else if (auto r = (*entry)->remove(); !r) {
    log->error("키 복원 실패: {}", r.error().text());
  }
}

}  // namespace

std::expected<RegisteredAccount, ShellError> register_api_key(ShellState& state,
                                                              std::string api_key,
                                                              std::string secret,
                                                              std::string passphrase) {
  okx::ApiCredentials candidate{std::move(api_key), std::move(secret), std::move(passphrase)};
  auto dir = ensure_app_data_dir(state.env);
  if (!dir) return std::unexpected(dir.error());

  // Held to the end: no run uses the old key while the new one is checked.
  auto slot = lock_core(*state.core);
  if (!slot) return std::unexpected(slot.error());

  auto transport = okx::OkxHttpTransport::create(state.env.deployment.exchange_base_url,
                                                 state.env.exchange_timeout);
  if (!transport) {
    return std::unexpected(
        shell_error_from_key(okx::KeyRegistrationError(std::move(transport).error())));
  }
  const KeyBefore before = read_key_before(*state.env.credentials);
  brokers::keys::KeyRegistrar registrar(
      okx::OkxClient(std::move(*transport), *state.env.clock, *state.env.sleeper),
      brokers::keys::Keychain(std::string(kCredentialService), state.env.credentials));
  auto config = registrar.register_key(kApiKeyEntry, std::move(candidate));
  if (!config) return std::unexpected(shell_error_from_key(config.error()));

  // The old engine (its store, client and credentials) goes before the new account is recorded.
  slot->replace(nullptr);
  const AccountMasked account{config->account_id, "okx", mask_account_id(config->account_id),
                              std::string(kApiKeyEntry)};
  if (auto recorded = persist_registered_account(*dir, account); !recorded) {
    // The settings still name the earlier account: the earlier key goes back with it, and the
    // engine is assembled again from that pair.
    restore_key(*state.env.credentials, before);
    if (auto engine = assemble_runner(state.env, *dir)) slot->replace(std::move(*engine));
    return std::unexpected(recorded.error());
  }
  auto engine = assemble_runner(state.env, *dir);
  if (!engine) return std::unexpected(engine.error());
  slot->replace(std::move(*engine));
  return RegisteredAccount{account.account_id, account.masked_label, config->perms};
}

}  // namespace morvik::shell
