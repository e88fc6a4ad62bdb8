#include "app/shell/engine_assembly.h"

#include <fmt/format.h>

#include "app/shell/account_record.h"
#include "app/shell/data_dir.h"
#include "app/shell/settings.h"
#include "app/shell/shell_state.h"
#include "app/shell/strategy_catalog.h"
#include "app/shell/token_storage.h"
#include "base/crypto.h"
#include "base/log.h"
#include "brokers/keys/credential_record.h"

namespace morvik::shell {

namespace {

namespace okx = brokers::okx;

std::optional<core::Ed25519PublicKey> decode_hex_key(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  core::Ed25519PublicKey key{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return key;
}

}  // namespace

std::expected<std::unique_ptr<core::RebalanceRunner>, ShellError> assemble_runner(
    const ShellEnv& env, const std::filesystem::path& dir) {
  using Result = std::unique_ptr<core::RebalanceRunner>;

  // 1. The signal-server client.
  auto signal = load_signal_client(env, dir);
  if (!signal) return std::unexpected(signal.error());
  if (!signal->has_value()) return Result();

  // 2-4. The exchange key.
  auto entry = env.credentials->open(kCredentialService, kApiKeyEntry);
  if (!entry) return std::unexpected(keychain_entry_error(entry.error()));
  auto stored = (*entry)->read();
  if (!stored)
    return std::unexpected(
        ShellError::key(fmt::format("키체인 조회 실패: {}", stored.error().text())));
  if (!stored->has_value()) return Result();
  auto credentials = brokers::keys::parse_credential_record((*stored)->view());
  if (!credentials) return std::unexpected(ShellError::key("키체인 저장 데이터 형식 오류"));

  // 5. The settings, read again without the lock.
  auto loaded = load_settings(dir);
  if (!loaded) return std::unexpected(loaded.error());
  const ShellSettings settings = loaded->has_value() ? std::move(**loaded) : ShellSettings();

  // 6-8. The exchange adapter with the budget cap.
  auto transport =
      okx::OkxHttpTransport::create(env.deployment.exchange_base_url, env.exchange_timeout);
  if (!transport)
    return std::unexpected(shell_error_from_key(okx::KeyRegistrationError(transport.error())));
  okx::OkxBroker broker(std::move(*transport), std::move(*credentials), *env.clock, *env.sleeper);
  if (settings.budget_cap_usdt) {
    if (auto cap = okx::BudgetCap::parse(*settings.budget_cap_usdt))
      broker.client.set_budget_cap(*cap);
  }

  // 9. The strategy.
  core::SignalClient client = std::move(**signal);
  client.set_strategy(effective_strategy_id(settings));

  // 10. The verified account: from the settings, else confirmed by the exchange now.
  AccountMasked account;
  if (settings.okx_account) {
    account = *settings.okx_account;
  } else {
    auto config = broker.client.account_config(broker.credentials);
    if (!config) {
      logger("morvik_shell::commands")
          ->warn("기존 OKX 계좌 정보를 확인하지 못해 설정 대기: {}", config.error().text());
      return Result();
    }
    account = AccountMasked{config->account_id, "okx", mask_account_id(config->account_id),
                            std::string(kApiKeyEntry)};
    if (auto recorded = persist_registered_account(dir, account); !recorded)
      return std::unexpected(recorded.error());
  }

  // 11-13. The key and the engine.
  auto key = server_verifying_key(env.deployment);
  if (!key) return std::unexpected(key.error());
  auto runner = core::RebalanceRunner::create(database_path(dir), std::move(broker),
                                              std::move(client), *key, account);
  if (!runner) return std::unexpected(shell_error_from_core(runner.error()));
  return std::make_unique<core::RebalanceRunner>(std::move(*runner));
}

std::expected<std::unique_ptr<core::RebalanceRunner>, ShellError> init_core(const ShellEnv& env) {
  auto dir = ensure_app_data_dir(env);
  if (!dir) return std::unexpected(dir.error());
  return assemble_runner(env, *dir);
}

std::expected<core::Ed25519PublicKey, ShellError> server_verifying_key(
    const Deployment& deployment) {
  auto key = decode_hex_key(deployment.artifact_public_key_hex);
  if (!key)
    return std::unexpected(
        ShellError::init("base 공개키 파싱 실패: 32바이트(16진수 64자리) 값이 아님"));
  if (!ed25519_public_key_valid(*key))
    return std::unexpected(
        ShellError::init("base 공개키 파싱 실패: Ed25519 곡선 위의 올바른 점이 아님"));
  return *key;
}

std::optional<std::string> replace_broken_engine(CoreState::Guard& slot,
                                                 const EngineRebuilder& rebuild) {
  if (slot) slot.replace(nullptr);
  if (!rebuild) return std::nullopt;
  auto rebuilt = rebuild();
  if (!rebuilt) {
    slot.mark_rebuild_pending();
    return rebuilt.error().text();
  }
  slot.replace(std::move(*rebuilt));
  return std::nullopt;
}

std::optional<std::string> replace_broken_engine(ShellState& state, CoreState::Guard& slot) {
  auto failed = replace_broken_engine(slot, [&] { return init_core(state.env); });
  if (failed) logger("morvik_shell")->error("실행 엔진 재구성 실패: {}", *failed);
  return failed;
}

}  // namespace morvik::shell
