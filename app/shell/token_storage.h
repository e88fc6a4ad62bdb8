#pragma once
// The signal-server tokens: written only to the credential store (entries subscription-token and
// subscription-refresh-token of the service "morvik"), read back into a ready signal-server
// client with a refresher when a refresh token is stored, and persisted again when the client
// refreshes them during a run. The settings keys token_storage and token say where the access
// token is; a file of an earlier installation may still hold it in plain text.
//
// Tokens belong to the server that issued them. The stored credentials (the two token entries and
// the settings' server_url) change only under credentials_lock(), and a sign-in or a new
// subscription changes them whole or not at all (store_sign_in); each one that is stored whole
// starts a new generation of them. A client loaded from the store remembers the server and the
// generation it was loaded for; a pair it refreshes later is stored only while both still hold, so
// an engine built for an earlier server can never write its tokens over the new ones, and the
// next engine never sends them to a server that did not issue them.
// Lock order: the runner slot, then credentials_lock(), then the settings lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/oauth/token_entry.h"
#include "app/core/signal_client.h"
#include "app/shell/shell_env.h"
#include "app/shell/shell_error.h"
#include "platform/credential_store.h"

namespace morvik::shell {

// The lock of the stored signal-server credentials (see above). Held for a few credential-store
// calls and one settings read-modify-write at most; never while waiting for the runner slot.
std::mutex& credentials_lock();

// A change of the stored credentials (a sign-in, a new subscription): holds credentials_lock()
// for its life; `begin`, called once the change is stored whole, starts a new generation, so that
// the pairs refreshed by every client loaded before are no longer stored (a change that fails, and
// is put back, leaves them stored). Released before the runner slot is waited for.
class CredentialsChange {
 public:
  CredentialsChange();
  void begin();
  CredentialsChange(const CredentialsChange&) = delete;
  CredentialsChange& operator=(const CredentialsChange&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
};

// How a token entry holds its token and the server that issued it (app/core/oauth/token_entry.h):
// the reports read the same form to leave every stored token out.
using core::oauth::kMaxTokenBytes;
using core::oauth::parse_token_entry;
using core::oauth::StoredToken;
using core::oauth::token_entry_text;
using core::oauth::token_text_problem;

// The sentence of stored tokens that a server other than the settings' issued, or that are no
// tokens at all.
inline constexpr std::string_view kTokensOfAnotherServer =
    "저장된 구독 토큰이 설정된 서버가 발급한 것인지 알 수 없어 보내지 않았으니 「브라우저로 구독 "
    "인증」으로 다시 로그인해 주세요.";

// Writes the access token, issued by `server_url`, to subscription-token and returns the
// token_storage text for the settings about to be saved ("keyring"). Settings errors: "키체인 진입
// 실패: {}" (the entry cannot be opened), the store's text (the write failed), or the refusal of a
// token that token_text_problem names. The token is never written anywhere else.
std::expected<std::string, ShellError> store_subscription_token(platform::CredentialStore& store,
                                                                std::string_view server_url,
                                                                std::string_view token);

// Writes the refresh token, issued by `server_url`, to subscription-refresh-token. An entry that
// cannot be opened fails ("키체인 진입 실패: {}"), as does a token that token_text_problem refuses
// and a failed write ("refresh 토큰 keyring 저장 실패(자동 갱신 불가, 재로그인으로 복구): {}" with
// the store's text).
std::expected<void, ShellError> store_refresh_token(platform::CredentialStore& store,
                                                    std::string_view server_url,
                                                    std::string_view token);

// A sign-in to store: the server, its access token and its refresh token; without a refresh token
// (a token given by hand) a stored one stays only when its entry names that server (a bare one of
// an earlier version: when the settings name it), and any other is deleted, never sent.
struct NewSignIn {
  std::string_view server_url;
  std::string_view access_token;
  std::optional<std::string_view> refresh_token;
};

// Stores a sign-in whole or not at all, under credentials_lock(): the tokens first, then the
// settings (server_url, token_storage "keyring", no token) in one read-modify-write. Returns the
// token_storage text, or the error of the first step that failed, with what the steps before it
// wrote put back as it was (then the pairs refreshed by clients loaded before are still stored).
// Whatever cannot be put back is deleted, so that no token is left beside a server that did not
// issue it, and the error says the user must sign in again; when even that fails, no client is
// loaded from the store until a sign-in is stored whole.
std::expected<std::string, ShellError> store_sign_in(platform::CredentialStore& store,
                                                     const std::filesystem::path& dir,
                                                     const NewSignIn& sign_in);

// The signal-server client the stored state gives: nothing when not configured (no file, no or
// empty server_url, no access token in the source token_storage names), or an error (Unconfigured
// kTokensOfAnotherServer when the stored access token names another server than the settings, or
// is neither form of a token entry: nothing is sent and nothing is deleted; settings
// unreadable; Settings "키체인 진입 실패: {}" or "구독 토큰 키체인 조회 실패: {}", or the sentence
// of a sign-in that could not be put back; Init "구독 소스 구성 실패: {}"). With a stored refresh
// token of the settings' server the client gets a refresher whose callback is
// persist_refreshed_tokens for `dir`, the server_url read and the generation of the credentials
// read; a refresh token that another server issued, or that is neither form, is left where it is
// and never sent (a warning), and the client goes without a refresher. The client holds its
// tokens back, and drops them, once a change of the credentials has failed without being put back
// (the promise of tokens_withheld). Reads under credentials_lock() (the settings without their
// lock).
std::expected<std::optional<core::SignalClient>, ShellError> load_signal_client(
    const ShellEnv& env, const std::filesystem::path& dir);

// Where a refreshed pair comes from: the server whose token endpoint issued it, and the generation
// of the stored credentials the refreshing client was loaded from.
struct TokenIssuer {
  std::string server_url;
  uint64_t generation = 0;
};

// True from a change of the credentials that failed and could not be put back until a sign-in is
// stored whole: no token may then be sent to any server, by a client loaded before either.
bool tokens_withheld();

// The generation of the stored credentials now (takes credentials_lock()).
uint64_t credentials_generation();

// Called on the refreshing thread with the new pair (inside the runner slot during a run). Under
// credentials_lock(), and only while the settings still name the issuing server and no command
// has changed the credentials since the client was loaded (otherwise a warning, and nothing is
// stored): the access token to the store, then, only when that worked, token_storage "keyring"
// and no token in the settings under the settings lock, then the refresh token to the store. A
// pair with a token that token_text_problem refuses is not stored at all. Every failure is a
// warning only; no credential-store call is made with the settings lock held.
void persist_refreshed_tokens(platform::CredentialStore& store, const std::filesystem::path& dir,
                              const TokenIssuer& issuer, const core::TokenPair& pair);

// Start-up: a settings file of an earlier installation that holds the access token in plain text
// (token_storage not "keyring") has the token moved to the credential store and the file rewritten
// with "keyring" and no token. When the store refuses, the file is left as it is (its token keeps
// working) and a warning is logged. Never fails.
void migrate_plaintext_token(platform::CredentialStore& store, const std::filesystem::path& dir);

// Start-up, after migrate_plaintext_token: bare token entries of an earlier version are rewritten
// to name the server the settings name now, so that a server_url changed by hand later does not
// get them. An entry that cannot be read or rewritten stays as it is (a warning); never fails.
void mark_bare_tokens_issuer(platform::CredentialStore& store, const std::filesystem::path& dir);

}  // namespace morvik::shell
