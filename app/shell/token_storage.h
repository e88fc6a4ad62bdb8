#pragma once
// The signal-server tokens: written only to the credential store (entries subscription-token and
// subscription-refresh-token of the service "morvik"), read back into a ready signal-server
// client with a refresher when a refresh token is stored, and persisted again when the client
// refreshes them during a run. The settings keys token_storage and token say where the access
// token is; a file of an earlier installation may still hold it in plain text.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/signal_client.h"
#include "app/shell/shell_env.h"
#include "app/shell/shell_error.h"
#include "platform/credential_store.h"

namespace morvik::shell {

// Writes the access token to subscription-token and returns the token_storage text for the
// settings about to be saved ("keyring"). Settings errors: "키체인 진입 실패: {}" (the entry cannot
// be opened), the store's text (the write failed), or a refusal of a token holding a control
// character (it could never be sent). The token is never written anywhere else.
std::expected<std::string, ShellError> store_subscription_token(platform::CredentialStore& store,
                                                                std::string_view token);

// Writes the refresh token to subscription-refresh-token. Only an entry that cannot be opened
// fails ("키체인 진입 실패: {}"); a failed write is logged as a warning and counts as success.
std::expected<void, ShellError> store_refresh_token(platform::CredentialStore& store,
                                                    std::string_view token);

// The signal-server client the stored state gives: nothing when not configured (no file, no or
// empty server_url, no access token in the source token_storage names), or an error (settings
// unreadable; Settings "키체인 진입 실패: {}" or "구독 토큰 키체인 조회 실패: {}"; Init "구독 소스
// 구성 실패: {}"). With a stored refresh token the client gets a refresher whose callback is
// persist_refreshed_tokens for `dir`. Reads the settings without the lock.
std::expected<std::optional<core::SignalClient>, ShellError> load_signal_client(
    const ShellEnv& env, const std::filesystem::path& dir);

// Called on the refreshing thread with the new pair (inside the runner slot during a run): the
// access token to the store, then, only when that worked, token_storage "keyring" and no token
// in the settings under the settings lock, then the refresh token to the store. Every failure is
// a warning only; no credential-store call is made with the settings lock held.
void persist_refreshed_tokens(platform::CredentialStore& store, const std::filesystem::path& dir,
                              const core::TokenPair& pair);

// Start-up: a settings file of an earlier installation that holds the access token in plain text
// (token_storage not "keyring") has the token moved to the credential store and the file rewritten
// with "keyring" and no token. When the store refuses, the file is left as it is (its token keeps
// working) and a warning is logged. Never fails.
void migrate_plaintext_token(platform::CredentialStore& store, const std::filesystem::path& dir);

}  // namespace morvik::shell
