// begin_oauth and set_subscription: the signal server's credentials, stored and put to use at
// once by a new run engine.
#include <fmt/format.h>

#include "app/core/oauth/callback_wait.h"
#include "app/core/oauth/loopback_listener.h"
#include "app/core/oauth/pkce.h"
#include "app/core/oauth/token_request.h"
#include "app/shell/commands/commands.h"
#include "app/shell/data_dir.h"
#include "app/shell/engine_assembly.h"
#include "app/shell/settings.h"
#include "app/shell/token_storage.h"
#include "base/log.h"
#include "base/utf8.h"

namespace morvik::shell {

namespace {

// Stores the server URL with the token in the credential store (token_storage "keyring", no
// token in the file), as one read-modify-write under the settings lock.
std::expected<void, ShellError> save_server_settings(const std::filesystem::path& dir,
                                                     const std::string& server_url,
                                                     const std::string& token_storage) {
  auto saved = update_settings(dir, [&](ShellSettings& s) {
    s.server_url = server_url;
    s.token_storage = token_storage;
    s.token.reset();
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

// With the runner slot held (waiting for an automatic run), a new engine from what is stored now
// replaces the old one; when assembly fails the old engine stays.
std::expected<void, ShellError> replace_engine(ShellState& state,
                                               const std::filesystem::path& dir) {
  auto slot = lock_core(*state.core);
  if (!slot) return std::unexpected(slot.error());
  auto engine = assemble_runner(state.env, dir);
  if (!engine) return std::unexpected(engine.error());
  slot->replace(std::move(*engine));
  return {};
}

// The host of an http(s) URL: the text after the scheme up to the first "/", "?" or "#".
std::string_view url_host(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

// The host part without user information and port, for the loopback check.
bool is_loopback_host(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// True when one of the characters is white space (ASCII or Unicode White_Space).
bool has_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (trim(text.substr(i, n)).empty()) return true;
    i += n;
  }
  return false;
}

// The stored access token (nothing inside when there is none), or nothing when it cannot be
// read: then it is not known and cannot be put back.
std::optional<std::optional<SecretString>> read_subscription_token(ShellState& state) {
  auto entry = state.env.credentials->open(kCredentialService, kAccessTokenEntry);
  if (!entry) return std::nullopt;
  auto value = (*entry)->read();
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::expected<void, ShellError> remove_refresh_token(ShellState& state) {
  auto entry = state.env.credentials->open(kCredentialService, kRefreshTokenEntry);
  if (!entry) return std::unexpected(keychain_entry_error(entry.error()));
  if (auto removed = (*entry)->remove(); !removed) {
    return std::unexpected(ShellError::settings(
        fmt::format("이전 서버의 refresh 토큰 삭제 실패: {}", removed.error().text())));
  }
  return {};
}

// Puts back the server keys of the settings and the access token as they were (a token that
// could not be read is left as it is). Failures are only logged: the command fails already.
void restore_server(ShellState& state, const std::filesystem::path& dir,
                    const std::optional<ShellSettings>& before,
                    const std::optional<std::optional<SecretString>>& token) {
  auto log = logger("morvik_shell::commands");
  auto restored = update_settings(dir, [&](ShellSettings& s) {
    s.server_url = before ? before->server_url : std::nullopt;
    s.token_storage = before ? before->token_storage : std::nullopt;
    s.token.reset();
    if (before && before->token) s.token.emplace(std::string(before->token->view()));
  });
  if (!restored) log->error("이전 서버 설정 복원 실패: {}", restored.error().text());
  if (!token) return;
  auto entry = state.env.credentials->open(kCredentialService, kAccessTokenEntry);
  if (!entry) {
    log->error("이전 구독 토큰 복원 실패: {}", entry.error().text());
    return;
  }
  if (*token) {
    if (auto put = (*entry)->write((*token)->view()); !put)
      log->error("이전 구독 토큰 복원 실패: {}", put.error().text());
  } else if (auto removed = (*entry)->remove(); !removed) {
    log->error("이전 구독 토큰 복원 실패: {}", removed.error().text());
  }
}

}  // namespace

std::expected<ServerConfigView, ShellError> begin_oauth(ShellState& state) {
  const std::string server =
      std::string(without_trailing_slashes(state.env.deployment.signal_server_url));
  auto dir = ensure_app_data_dir(state.env);
  if (!dir) return std::unexpected(dir.error());

  const core::oauth::PkceParams pkce = core::oauth::new_pkce();
  // Bound before the browser opens and kept until the redirect, so no other program takes the port.
  auto listener = core::oauth::LoopbackListener::bind();
  if (!listener) {
    return std::unexpected(
        ShellError::settings(fmt::format("loopback 포트 실패: {}", listener.error().text())));
  }
  const std::string redirect = listener->redirect_uri();
  if (auto opened = open_in_browser(state, core::oauth::authorize_url(server, redirect, pkce));
      !opened) {
    return std::unexpected(opened.error());
  }
  auto code =
      core::oauth::wait_for_callback(std::move(*listener), pkce.state.view(), state.login_timeout);
  if (!code) {
    return std::unexpected(
        ShellError::settings(fmt::format("구독 인증 실패: {}", code.error().text())));
  }
  auto pair = core::oauth::exchange_code(server, code->view(), pkce.code_verifier.view(), redirect);
  if (!pair) {
    return std::unexpected(
        ShellError::settings(fmt::format("토큰 교환 실패: {}", pair.error().text())));
  }

  // Neither token is stored unless both can be.
  for (const SecretString* token : {&pair->access_token, &pair->refresh_token}) {
    if (auto problem = token_text_problem(token->view())) {
      return std::unexpected(ShellError::settings(
          fmt::format("토큰 교환 실패: 받은 토큰을 저장할 수 없음: {}", *problem)));
    }
  }
  std::string storage;
  {
    // The server's tokens and its URL change as one: a pair that the engine in the slot, built
    // for what was stored before, refreshes from here on is no longer stored. The credential
    // store first, the settings file after, never both at once.
    CredentialsChange change;
    change.begin();
    auto stored = store_subscription_token(*state.env.credentials, pair->access_token.view());
    if (!stored) return std::unexpected(stored.error());
    storage = std::move(*stored);
    if (auto refresh = store_refresh_token(*state.env.credentials, pair->refresh_token.view());
        !refresh) {
      return std::unexpected(refresh.error());
    }
    if (auto saved = save_server_settings(*dir, server, storage); !saved) {
      return std::unexpected(saved.error());
    }
  }  // released before the slot is waited for: a run that holds it may be persisting a refresh
  if (auto replaced = replace_engine(state, *dir); !replaced)
    return std::unexpected(replaced.error());
  return ServerConfigView{server, storage};
}

std::expected<ServerConfigView, ShellError> set_subscription(ShellState& state,
                                                             std::string_view server_url,
                                                             std::string_view token) {
  auto refuse = [](std::string_view text) {
    return std::unexpected(ShellError::settings(std::string(text)));
  };
  // Longer than any real server address, and than the Authorization header any server accepts:
  // refused before anything is looked at or stored.
  constexpr size_t kMaxServerUrlBytes = 2048;
  if (server_url.size() > kMaxServerUrlBytes) {
    return refuse(
        fmt::format("server_url이 너무 길다 — {}바이트 이하의 주소여야 한다", kMaxServerUrlBytes));
  }
  if (token.size() > kMaxTokenBytes) {
    return refuse(
        fmt::format("구독 토큰이 너무 길다 — {}바이트 이하의 토큰이어야 한다", kMaxTokenBytes));
  }
  const std::string url(without_trailing_slashes(trim(server_url)));
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return refuse("server_url은 http:// 또는 https:// 로 시작해야 한다");
  }
  const std::string_view host = url_host(url);
  if (host.empty() || has_white_space(host)) return refuse("server_url 호스트가 비어 있다");
  if (has_control_char(url)) return refuse("server_url에 제어 문자가 있다");
  // Tokens never travel in clear text beyond this computer.
  if (url.starts_with("http://") && !is_loopback_host(host)) {
    return refuse(
        "server_url이 http:// 이면 이 컴퓨터(127.0.0.1, localhost)의 서버만 쓸 수 있다 — "
        "https:// 주소를 입력해야 한다");
  }
  const std::string_view access_token = trim(token);
  if (access_token.empty()) return refuse("구독 토큰이 비어 있다");
  if (has_control_char(access_token)) return refuse("구독 토큰에 제어 문자가 있다");

  auto dir = ensure_app_data_dir(state.env);
  if (!dir) return std::unexpected(dir.error());

  std::string storage;
  {
    // The token, the URL and the refresh token change as one (see begin_oauth); a pair the
    // engine in the slot refreshes from here on is no longer stored, whatever the server.
    CredentialsChange change;
    auto current = load_settings(*dir);
    if (!current) return std::unexpected(current.error());
    const bool same_server = *current && (*current)->server_url == url;
    // Kept to put back should the old server's refresh token not go away below.
    std::optional<std::optional<SecretString>> previous_token;
    if (!same_server) previous_token = read_subscription_token(state);

    change.begin();
    auto stored = store_subscription_token(*state.env.credentials, access_token);
    if (!stored) return std::unexpected(stored.error());
    storage = std::move(*stored);
    if (auto saved = save_server_settings(*dir, url, storage); !saved) {
      return std::unexpected(saved.error());
    }
    // A refresh token belongs to the server that issued it: with another server it is deleted,
    // only now that the new token and URL are saved (a failure before leaves the old server
    // working). When it cannot be deleted the old server, its token and its file are put back,
    // so the refresh token is never sent to the new one.
    if (!same_server) {
      if (auto removed = remove_refresh_token(state); !removed) {
        restore_server(state, *dir, *current, previous_token);
        return std::unexpected(removed.error());
      }
    }
  }  // released before the slot is waited for: a run that holds it may be persisting a refresh
  if (auto replaced = replace_engine(state, *dir); !replaced)
    return std::unexpected(replaced.error());
  return ServerConfigView{url, storage};
}

}  // namespace morvik::shell
