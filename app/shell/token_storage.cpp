#include "app/shell/token_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <vector>

#include "app/shell/settings.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/file_io.h"

namespace morvik::shell {

namespace {

std::shared_ptr<spdlog::logger> log() { return logger("morvik_shell::commands"); }

// The generation of the stored credentials; changed only under credentials_lock().
uint64_t g_generation = 0;
// A sign-in failed part way and what it wrote could be neither put back nor deleted: no client is
// loaded from the store, and no client loaded before sends a token, until a sign-in is stored
// whole. Changed under credentials_lock(); read by the clients without it. The same is kept on
// disk (unsettled_path), so that the next process keeps the promise too.
std::atomic<bool> g_unsettled = false;

// Beside the settings: present while the promise holds.
std::filesystem::path unsettled_path(const std::filesystem::path& dir) {
  return dir / u8"sign-in-unsettled";
}
std::filesystem::path unsettled_temp_path(const std::filesystem::path& dir) {
  return dir / u8"sign-in-unsettled.tmp";
}

// Present, or not known to be absent: the promise is kept whenever the folder cannot tell.
bool unsettled_on_disk(const std::filesystem::path& dir) {
  std::error_code error;
  const bool present = std::filesystem::exists(unsettled_path(dir), error);
  return present || error;
}

constexpr std::string_view kUnsettled =
    "구독 인증을 바꾸다 실패했고 이전 상태로 되돌리지 못함 — 다시 로그인할 때까지 구독 토큰을 "
    "어느 서버에도 보내지 않음";

std::expected<std::unique_ptr<platform::CredentialEntry>, ShellError> open_entry(
    platform::CredentialStore& store, std::string_view name) {
  auto entry = store.open(kCredentialService, name);
  if (!entry) return std::unexpected(keychain_entry_error(entry.error()));
  return std::move(*entry);
}

}  // namespace

std::mutex& credentials_lock() {
  static std::mutex lock;
  return lock;
}

CredentialsChange::CredentialsChange() : guard_(credentials_lock()) {}

void CredentialsChange::begin() { ++g_generation; }

uint64_t credentials_generation() {
  std::lock_guard hold(credentials_lock());
  return g_generation;
}

bool tokens_withheld() { return g_unsettled.load(); }

namespace {

using core::oauth::issuer_problem;

}  // namespace

std::expected<std::string, ShellError> store_subscription_token(platform::CredentialStore& store,
                                                                std::string_view server_url,
                                                                std::string_view token) {
  auto entry = open_entry(store, kAccessTokenEntry);
  if (!entry) return std::unexpected(entry.error());
  if (auto problem = token_text_problem(token))
    return std::unexpected(
        ShellError::settings(fmt::format("구독 토큰을 저장하지 않음: {}", *problem)));
  if (auto problem = issuer_problem(server_url))
    return std::unexpected(
        ShellError::settings(fmt::format("구독 토큰을 저장하지 않음: {}", *problem)));
  const SecretString text(token_entry_text(server_url, token));
  if (auto written = (*entry)->write(text.view()); !written)
    return std::unexpected(ShellError::settings(written.error().text()));
  return std::string(kTokenStorageKeyring);
}

std::expected<void, ShellError> store_refresh_token(platform::CredentialStore& store,
                                                    std::string_view server_url,
                                                    std::string_view token) {
  auto entry = open_entry(store, kRefreshTokenEntry);
  if (!entry) return std::unexpected(entry.error());
  if (auto problem = token_text_problem(token))
    return std::unexpected(
        ShellError::settings(fmt::format("refresh 토큰을 저장하지 않음: {}", *problem)));
  if (auto problem = issuer_problem(server_url))
    return std::unexpected(
        ShellError::settings(fmt::format("refresh 토큰을 저장하지 않음: {}", *problem)));
  const SecretString text(token_entry_text(server_url, token));
  if (auto written = (*entry)->write(text.view()); !written)
    return std::unexpected(ShellError::settings(
        fmt::format("refresh 토큰 keyring 저장 실패(자동 갱신 불가, 재로그인으로 복구): {}",
                    written.error().text())));
  return {};
}

namespace {

// An entry as it was before a sign-in changed it: its value or none, or not known (it could not
// be read).
struct EntryBefore {
  std::string_view name;
  bool known = false;
  std::optional<SecretString> value;
};

EntryBefore read_before(platform::CredentialStore& store, std::string_view name) {
  EntryBefore before{name};
  auto entry = store.open(kCredentialService, name);
  if (!entry) return before;
  auto value = (*entry)->read();
  if (!value) return before;
  before.known = true;
  before.value = std::move(*value);
  return before;
}

std::expected<void, ShellError> remove_refresh_token(platform::CredentialStore& store) {
  auto entry = open_entry(store, kRefreshTokenEntry);
  if (!entry) return std::unexpected(entry.error());
  if (auto removed = (*entry)->remove(); !removed) {
    return std::unexpected(ShellError::settings(
        fmt::format("이전 서버의 refresh 토큰 삭제 실패: {}", removed.error().text())));
  }
  return {};
}

enum class PutBack { AsBefore, Deleted, Neither };

// The entry as it was; when that cannot be written (or was not known), deleted instead.
PutBack put_back(platform::CredentialStore& store, const EntryBefore& before) {
  auto fail = [&](std::string_view why) {
    log()->error("구독 토큰 항목 {} 복원 실패: {}", before.name, why);
  };
  auto entry = store.open(kCredentialService, before.name);
  if (!entry) {
    fail(entry.error().text());
    return PutBack::Neither;
  }
  const bool had_value = before.known && before.value;
  if (had_value) {
    auto written = (*entry)->write(before.value->view());
    if (written) return PutBack::AsBefore;
    fail(written.error().text());
  }
  auto removed = (*entry)->remove();
  if (!removed) {
    fail(removed.error().text());
    return PutBack::Neither;
  }
  return before.known && !had_value ? PutBack::AsBefore : PutBack::Deleted;
}

// Puts back what a failed sign-in wrote, the last first, and returns its error with what the user
// must know when that did not work.
ShellError put_back_all(platform::CredentialStore& store, const std::filesystem::path& dir,
                        std::vector<EntryBefore>& written, ShellError error) {
  PutBack worst = PutBack::AsBefore;
  for (auto it = written.rbegin(); it != written.rend(); ++it)
    worst = std::max(worst, put_back(store, *it));
  if (worst == PutBack::Deleted) {
    error.detail += " — 이전 구독 인증을 되돌리지 못해 지웠으니 다시 로그인해야 함";
  } else if (worst == PutBack::Neither) {
    g_unsettled = true;
    if (auto kept =
            platform::replace_file(unsettled_temp_path(dir), unsettled_path(dir), kUnsettled);
        !kept) {
      log()->error("구독 토큰을 보내지 않는다는 표시를 저장하지 못함(이 실행 동안만 지켜짐): {}",
                   kept.error());
    }
    error.detail = fmt::format("{} — {}", error.detail, kUnsettled);
  }
  return error;
}

enum class StoredRefresh { None, OfServer, Other };

// Whether the stored refresh token was issued by `server`: its entry names the server, or holds a
// bare token of an earlier version while the settings name it. An entry that cannot be read, or
// is neither form, counts as another server's.
StoredRefresh stored_refresh_token_of(platform::CredentialStore& store,
                                      const std::optional<std::string>& settings_server,
                                      std::string_view server) {
  auto entry = store.open(kCredentialService, kRefreshTokenEntry);
  if (!entry) return StoredRefresh::Other;
  auto value = (*entry)->read();
  if (!value) return StoredRefresh::Other;
  if (!value->has_value()) return StoredRefresh::None;
  auto stored = parse_token_entry((**value).view());
  if (!stored) return StoredRefresh::Other;
  const std::optional<std::string>& issuer =
      stored->server_url ? stored->server_url : settings_server;
  return issuer == server ? StoredRefresh::OfServer : StoredRefresh::Other;
}

}  // namespace

std::expected<std::string, ShellError> store_sign_in(platform::CredentialStore& store,
                                                     const std::filesystem::path& dir,
                                                     const NewSignIn& sign_in) {
  CredentialsChange change;
  auto current = load_settings(dir);
  if (!current) return std::unexpected(current.error());
  const std::optional<std::string> settings_server =
      current->has_value() ? (**current).server_url : std::nullopt;

  // What each step wrote as it was before, to put back should a later one fail. A step that fails
  // has changed nothing itself: every store writes or deletes an entry whole or not at all.
  std::vector<EntryBefore> written;
  written.push_back(read_before(store, kAccessTokenEntry));
  auto label = store_subscription_token(store, sign_in.server_url, sign_in.access_token);
  if (!label) return std::unexpected(label.error());

  // A refresh token belongs to the server that issued it, which its entry names: without one of
  // its own, the new server keeps only a refresh token it issued, and any other goes (unread by
  // anybody but this check, and sent nowhere).
  std::expected<void, ShellError> refresh;
  if (sign_in.refresh_token ||
      stored_refresh_token_of(store, settings_server, sign_in.server_url) == StoredRefresh::Other) {
    written.push_back(read_before(store, kRefreshTokenEntry));
    refresh = sign_in.refresh_token
                  ? store_refresh_token(store, sign_in.server_url, *sign_in.refresh_token)
                  : remove_refresh_token(store);
  }
  if (!refresh) {
    written.pop_back();
    return std::unexpected(put_back_all(store, dir, written, refresh.error()));
  }

  auto saved = update_settings(dir, [&](ShellSettings& s) {
    s.server_url = std::string(sign_in.server_url);
    s.token_storage = *label;
    s.token.reset();
  });
  if (!saved) return std::unexpected(put_back_all(store, dir, written, saved.error()));

  change.begin();
  g_unsettled = false;
  std::error_code error;
  if (std::filesystem::remove(unsettled_path(dir), error); error) {
    log()->error(
        "구독 토큰을 보내지 않는다는 표시를 지우지 못함(다음 시작 때 다시 로그인 필요): {}",
        error.message());
  }
  return std::move(*label);
}

std::expected<std::optional<core::SignalClient>, ShellError> load_signal_client(
    const ShellEnv& env, const std::filesystem::path& dir) {
  using Result = std::optional<core::SignalClient>;
  // The server, the tokens and their generation are read as one.
  std::lock_guard hold(credentials_lock());
  const TokenIssuer issuer_base{.generation = g_generation};
  if (g_unsettled) return std::unexpected(ShellError::settings(std::string(kUnsettled)));
  auto loaded = load_settings(dir);
  if (!loaded) return std::unexpected(loaded.error());
  if (!loaded->has_value()) return Result();
  const ShellSettings& settings = **loaded;
  if (!settings.server_url || settings.server_url->empty()) return Result();

  // A stored token is sent only to the server that issued it; a bare one (an earlier version's)
  // belongs to the server the settings name.
  auto of_this_server = [&](std::string_view entry_name,
                            std::string_view entry) -> std::expected<SecretString, ShellError> {
    auto stored = parse_token_entry(entry);
    if (!stored || (stored->server_url && *stored->server_url != *settings.server_url)) {
      log()->warn("구독 토큰 항목 {}: {}(보내지 않음)", entry_name,
                  stored ? "설정된 서버가 발급한 토큰이 아님" : "토큰 항목의 형식이 맞지 않음");
      return std::unexpected(ShellError::unconfigured(std::string(kTokensOfAnotherServer)));
    }
    return std::move(stored->token);
  };

  SecretString access_token;
  if (settings.token_in_keyring()) {
    auto entry = open_entry(*env.credentials, kAccessTokenEntry);
    if (!entry) return std::unexpected(entry.error());
    auto value = (*entry)->read();
    if (!value)
      return std::unexpected(ShellError::settings(
          fmt::format("구독 토큰 키체인 조회 실패: {}", value.error().text())));
    if (!value->has_value()) return Result();
    auto token = of_this_server(kAccessTokenEntry, (**value).view());
    if (!token) return std::unexpected(token.error());
    access_token = std::move(*token);
  } else {
    if (!settings.token) return Result();
    access_token = settings.token->clone();
  }
  // The promise of a sign-in that could not be undone, made by an earlier process: nothing is
  // sent until a sign-in is stored whole, and the user is asked for one.
  if (unsettled_on_disk(dir))
    return std::unexpected(ShellError::unconfigured(std::string(kUnsettled)));

  auto client = core::SignalClient::create(*settings.server_url, std::move(access_token));
  if (!client)
    return std::unexpected(
        ShellError::init(fmt::format("구독 소스 구성 실패: {}", client.error().text())));

  // Once a change of the credentials fails without being put back, this client sends no token
  // either, and drops its tokens.
  *client = std::move(*client).with_token_hold(tokens_withheld);

  // A refresh token that cannot be read, a missing one included, leaves the client without a
  // refresher; nothing is reported. One of another server is never sent, and does not keep the
  // access token from being used: the client goes without a refresher, and the next sign-in
  // deletes it.
  auto refresh_entry = env.credentials->open(kCredentialService, kRefreshTokenEntry);
  if (!refresh_entry) return Result(std::move(*client));
  auto refresh_value = (*refresh_entry)->read();
  if (!refresh_value || !refresh_value->has_value()) return Result(std::move(*client));
  auto refresh = of_this_server(kRefreshTokenEntry, (**refresh_value).view());
  if (!refresh) return Result(std::move(*client));

  std::shared_ptr<platform::CredentialStore> store = env.credentials;
  TokenIssuer issuer = issuer_base;
  issuer.server_url = *settings.server_url;
  core::TokenRefresher refresher(*settings.server_url, std::move(*refresh),
                                 [store, dir, issuer](const core::TokenPair& pair) {
                                   persist_refreshed_tokens(*store, dir, issuer, pair);
                                 });
  return Result(std::move(*client).with_refresher(std::move(refresher)));
}

void persist_refreshed_tokens(platform::CredentialStore& store, const std::filesystem::path& dir,
                              const TokenIssuer& issuer, const core::TokenPair& pair) {
  // Checked and stored under one hold of the lock a new sign-in or subscription changes the
  // server under: a pair of a server the settings no longer name is never stored.
  std::lock_guard hold(credentials_lock());
  if (issuer.generation != g_generation) {
    log()->warn("갱신된 구독 토큰을 저장하지 않음: 그 사이 구독 인증이 바뀜");
    return;
  }
  auto current = load_settings(dir);
  if (!current) {
    log()->warn("갱신된 구독 토큰을 저장하지 않음: 발급한 서버를 확인할 수 없음: {}",
                current.error().text());
    return;
  }
  const std::optional<std::string> named =
      current->has_value() ? (**current).server_url : std::nullopt;
  if (issuer.server_url.empty() || named != issuer.server_url) {
    log()->warn("갱신된 구독 토큰을 저장하지 않음: 설정의 서버가 토큰을 발급한 서버가 아님");
    return;
  }
  for (const SecretString* token : {&pair.access_token, &pair.refresh_token}) {
    if (auto problem = token_text_problem(token->view())) {
      log()->warn("갱신된 구독 토큰을 저장하지 않음: {}", *problem);
      return;
    }
  }

  auto label = store_subscription_token(store, issuer.server_url, pair.access_token.view());
  if (!label) {
    log()->warn("갱신된 구독 토큰 저장 실패: {}", label.error().text());
  } else {
    auto saved = update_settings(dir, [&](ShellSettings& s) {
      s.token_storage = *label;
      s.token.reset();
    });
    if (!saved) log()->warn("갱신된 구독 토큰 설정 저장 실패: {}", saved.error().text());
  }
  if (auto refresh = store_refresh_token(store, issuer.server_url, pair.refresh_token.view());
      !refresh)
    log()->warn("갱신된 refresh 토큰 저장 실패: {}", refresh.error().text());
}

void migrate_plaintext_token(platform::CredentialStore& store, const std::filesystem::path& dir) {
  auto loaded = load_settings(dir);
  if (!loaded || !loaded->has_value()) return;  // the assembly reports a broken file itself
  const ShellSettings& before = **loaded;
  if (before.token_in_keyring() || !before.token) return;
  // The token belongs to the server the file names; without one it is not used, and stays.
  if (!before.server_url || before.server_url->empty()) return;

  std::lock_guard hold(credentials_lock());
  auto label = store_subscription_token(store, *before.server_url, before.token->view());
  if (!label) {
    logger("morvik_shell")
        ->warn("설정 파일의 구독 토큰을 키체인으로 옮기지 못함(파일의 토큰을 계속 사용): {}",
               label.error().text());
    return;
  }
  // The file is rewritten only when it still holds the token just stored; a change made in the
  // meantime (a new sign-in) wins.
  std::lock_guard guard(settings_lock());
  auto current = load_settings(dir);
  if (!current || !current->has_value()) return;
  ShellSettings settings = std::move(**current);
  if (settings.token_in_keyring() || !settings.token ||
      settings.token->view() != before.token->view() || settings.server_url != before.server_url)
    return;
  settings.token_storage = *label;
  settings.token.reset();
  if (auto saved = save_settings(dir, settings); !saved)
    logger("morvik_shell")->warn("구독 토큰을 옮긴 뒤 설정 저장 실패: {}", saved.error().text());
}

void mark_bare_tokens_issuer(platform::CredentialStore& store, const std::filesystem::path& dir) {
  std::lock_guard hold(credentials_lock());
  auto loaded = load_settings(dir);
  if (!loaded || !loaded->has_value()) return;
  const ShellSettings& settings = **loaded;
  if (!settings.token_in_keyring() || !settings.server_url || settings.server_url->empty()) return;
  for (std::string_view name : {kAccessTokenEntry, kRefreshTokenEntry}) {
    auto entry = store.open(kCredentialService, name);
    if (!entry) continue;
    auto value = (*entry)->read();
    if (!value || !value->has_value()) continue;
    auto stored = parse_token_entry((**value).view());
    if (!stored || stored->server_url) continue;
    if (issuer_problem(*settings.server_url)) return;
    const SecretString text(token_entry_text(*settings.server_url, stored->token.view()));
    if (auto written = (*entry)->write(text.view()); !written)
      logger("morvik_shell")
          ->warn("구독 토큰 항목 {}에 발급 서버를 적지 못함(이전 형식 그대로 사용): {}", name,
                 written.error().text());
  }
}

}  // namespace morvik::shell
