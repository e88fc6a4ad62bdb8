#include "brokers/keys/key_registrar.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"

namespace morvik::brokers::keys {
namespace {

constexpr std::string_view kLogTarget = "morvik_brokers::keys";

bool contains_ascii_lowered(std::string_view permission, std::string_view word) {
  std::string lowered(permission);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(word) != std::string::npos;
}

std::string joined(const AccountConfig& config) {
  return fmt::format("{}", fmt::join(config.perms, ","));
}

// Nothing when the three values may be sent; otherwise the Korean sentence naming the first bad
// value (empty after trimming, or holding a control character). Never quotes a value.
std::optional<std::string> candidate_credentials_error(const ApiCredentials& credentials) {
  const std::pair<const SecretString*, const char*> fields[] = {
      {&credentials.api_key, "API 키가"},
      {&credentials.secret, "시크릿이"},
      {&credentials.passphrase, "패스프레이즈가"},
  };
  for (const auto& [value, subject] : fields) {
    if (trim(value->view()).empty()) {
      return fmt::format("{} 비어 있어 등록하지 않음 — 키를 다시 확인하세요", subject);
    }
  }
  // A control character (CR, LF, ...) would split a request header.
  return credentials.header_safety_error();
}

}  // namespace

bool has_withdraw_permission(const AccountConfig& config) {
  for (const auto& perm : config.perms) {
    if (contains_ascii_lowered(perm, "withdraw")) return true;
  }
  return false;
}

bool has_trade_permission(const AccountConfig& config) {
  for (const auto& perm : config.perms) {
    if (contains_ascii_lowered(perm, "trade") && !contains_ascii_lowered(perm, "withdraw")) {
      return true;
    }
  }
  return false;
}

KeyRegistrar::KeyRegistrar(okx::OkxClient client, Keychain chain)
    : okx(std::move(client)), keychain(std::move(chain)) {}

std::expected<AccountConfig, KeyRegistrationError> KeyRegistrar::register_key(
    std::string_view key_ref, ApiCredentials credentials) {
  // `credentials` is this call's own; it is wiped when the call returns or moved on (and wiped
  // there) to the keychain.
  if (auto refused = candidate_credentials_error(credentials)) {
    return std::unexpected(
        KeyRegistrationError(KeyRegistrationError::InvalidInput{std::move(*refused)}));
  }
  auto config = okx.account_config(credentials);
  if (!config) return std::unexpected(std::move(config.error()));
  if (has_withdraw_permission(*config)) {
    return std::unexpected(KeyRegistrationError::WithdrawPermission{joined(*config)});
  }
  if (!has_trade_permission(*config)) {
    return std::unexpected(KeyRegistrationError::NoTradePermission{joined(*config)});
  }
  if (auto stored = keychain.store_api_credentials(key_ref, std::move(credentials)); !stored) {
    return std::unexpected(KeyRegistrationError(std::move(stored.error())));
  }
  logger(kLogTarget)
      ->info("키 등록 완료 — 권한 되읽기 통과 keyring_ref={} account={} perms={}", key_ref,
             config->account_id, config->perms);
  return std::move(*config);
}

}  // namespace morvik::brokers::keys
