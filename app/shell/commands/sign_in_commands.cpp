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
#include "app/shell/token_storage.h"
#include "base/utf8.h"

namespace morvik::shell {

namespace {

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
  // The server's tokens and its URL are stored whole or not at all; released before the slot is
  // waited for, as a run that holds it may be persisting a refresh.
  auto storage = store_sign_in(*state.env.credentials, *dir,
                               {server, pair->access_token.view(), pair->refresh_token.view()});
  if (!storage) return std::unexpected(storage.error());
  if (auto replaced = replace_engine(state, *dir); !replaced)
    return std::unexpected(replaced.error());
  return ServerConfigView{server, *storage};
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

  // The token and the URL are stored whole or not at all; a refresh token of another server goes
  // with them (see begin_oauth).
  auto storage = store_sign_in(*state.env.credentials, *dir, {url, access_token, std::nullopt});
  if (!storage) return std::unexpected(storage.error());
  if (auto replaced = replace_engine(state, *dir); !replaced)
    return std::unexpected(replaced.error());
  return ServerConfigView{url, *storage};
}

}  // namespace morvik::shell
