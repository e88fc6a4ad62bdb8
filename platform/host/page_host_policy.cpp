/*
 * Decides which addresses belong to the app's own pages, turns a page's request into a decoded
 * path or a refusal, and checks and encodes the messages between page and host. Requests,
 * navigation and calls all rest on `app_url_path`, so they agree on what counts as the app. A call
 * starts in the injected script, is read by `parse_bridge_message`, is judged by
 * `is_local_ui_call`, and is answered by an encoded reply carrying the same id. Nothing is kept
 * here between calls; the table of open calls lives in the page.
 */
#include "platform/host/page_host_policy.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace morvik::platform {

namespace {

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The path of an address of the app's own pages (query and fragment cut off, escapes kept), or
// nothing for any other address.
std::optional<std::string_view> app_url_path(std::string_view uri, std::string_view scheme) {
  const size_t colon = uri.find("://");
  if (colon == std::string_view::npos || !equal_ignoring_case(uri.substr(0, colon), scheme))
    return std::nullopt;
  std::string_view rest = uri.substr(colon + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  // A user part ("x@app") or a port ("app:1") makes it another address, never the app's.
  if (!equal_ignoring_case(authority, kAppHost)) return std::nullopt;
  // An address that stops after the host is still the app's, with an empty path rather than no
  // value. `is_app_url` accepts it, while `scheme_request_path` refuses it for lacking the leading
  // slash.
  if (authority_end == std::string_view::npos) return std::string_view();
  rest = rest.substr(authority_end);
  return rest.substr(0, rest.find_first_of("?#"));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an unsigned byte because a plain char may be signed: the bytes of a Hangul letter would
// then be negative and count as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

SchemeRefusal bad_request(std::string reason) { return {.status = 400, .reason = reason}; }

}  // namespace

// The path goes in as given, without escaping; only a missing leading slash is added.
std::string app_url(std::string_view scheme, std::string_view path) {
  return fmt::format("{}://{}{}{}", scheme, kAppHost, path.starts_with('/') ? "" : "/", path);
}

bool is_app_url(std::string_view uri, std::string_view scheme) {
  return !scheme.empty() && app_url_path(uri, scheme).has_value();
}

std::expected<std::string, SchemeRefusal> scheme_request_path(std::string_view uri,
                                                              std::string_view scheme) {
  const auto raw = scheme.empty() ? std::nullopt : app_url_path(uri, scheme);
  if (!raw) return std::unexpected(bad_request("앱 주소가 아닌 요청"));
  if (!raw->starts_with('/')) return std::unexpected(bad_request("경로가 /로 시작하지 않음"));
  std::string path;
  path.reserve(raw->size());
  for (size_t i = 0; i < raw->size(); ++i) {
    const char c = (*raw)[i];
    if (c == '\\') return std::unexpected(bad_request("경로에 역슬래시가 있음"));
    if (is_control(static_cast<unsigned char>(c)))
      return std::unexpected(bad_request("경로에 제어 문자(NUL 포함)가 있음"));
    if (c != '%') {
      path += c;
      continue;
    }
    // Both digits must lie inside the path, so "%4" at its end is refused. "%2e" gives 2 * 16 + 14
    // = 46, a dot, which the segment check further down then sees.
    const int high = i + 2 < raw->size() ? hex_value((*raw)[i + 1]) : -1;
    const int low = high >= 0 ? hex_value((*raw)[i + 2]) : -1;
    if (low < 0) return std::unexpected(bad_request("경로의 % 인코딩이 잘못됨"));
    const auto decoded = static_cast<unsigned char>(high * 16 + low);
    // Tested after decoding, since an encoded slash would otherwise add a segment boundary that
    // the address did not show.
    if (decoded == '/' || decoded == '\\')
      return std::unexpected(bad_request("경로에 인코딩된 경로 구분자가 있음"));
    if (is_control(decoded))
      return std::unexpected(bad_request("경로에 제어 문자(NUL 포함)가 있음"));
    path += static_cast<char>(decoded);
    // Steps over the two digits, so each escape is decoded once: "%2541" becomes "%41" and stays
    // so.
    i += 2;
  }
  if (!utf8_valid(path)) return std::unexpected(bad_request("경로가 UTF-8이 아님"));
  // Runs on the decoded path, starting after the leading slash. For "/a/.." the segments are "a"
  // and "..", and the second is refused. Empty segments, as in "/a//b", pass.
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment == "." || segment == "..")
      return std::unexpected(bad_request("경로에 . 또는 .. 구간이 있음"));
    start = end + 1;
  }
  return path;
}

std::expected<SchemeFile, SchemeRefusal> answer_scheme_request(std::string_view uri,
                                                               std::string_view scheme,
                                                               const SchemeHandler& serve) {
  auto path = scheme_request_path(uri, scheme);
  if (!path) return std::unexpected(path.error());
  // Called only with a path that passed every check; an empty handler gives the same 404 as a file
  // it does not have.
  std::optional<SchemeFile> file = serve ? serve(*path) : std::nullopt;
  if (!file) return std::unexpected(SchemeRefusal{.status = 404, .reason = "없는 파일"});
  return std::move(*file);
}

bool navigation_allowed(std::string_view uri, std::string_view scheme) {
  return is_app_url(uri, scheme);
}

bool is_local_ui_source(std::string_view source_uri, std::string_view scheme, bool top_frame) {
  return top_frame && is_app_url(source_uri, scheme);
}

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  // Comes before parsing, so the size limit also bounds the parser's work.
  if (text.size() > kBridgeMessageMaxBytes)
    return std::unexpected(fmt::format("메시지가 너무 큼({} 바이트, 최대 {} 바이트)", text.size(),
                                       kBridgeMessageMaxBytes));
  // Only the envelope's own level is kept: a value nested inside it is discarded as it is read,
  // so that however deep it goes it builds nothing, and the message is refused.
  bool nested = false;
  const auto message = nlohmann::json::parse(
      text,
      [&nested](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // The envelope's own opening is reported at depth 0, a value directly inside it at depth
        // 1.
        if (depth >= 1 && (event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start)) {
          nested = true;
          return false;
        }
        return true;
      },
      false);
  // Checked first, so that a message with a nested value gets this reason even if its keys are
  // wrong too.
  if (nested) return std::unexpected(std::string("메시지 안에 중첩된 값이 있음"));
  if (message.is_discarded() || !message.is_object())
    return std::unexpected(std::string("메시지가 JSON 객체가 아님"));
  // Exactly these three keys: the count rules out extra ones, the lookups rule out missing ones.
  if (message.size() != 3 || !message.contains("t") || !message.contains("id") ||
      !message.contains("body"))
    return std::unexpected(std::string("메시지의 키가 t, id, body가 아님"));
  if (!message["t"].is_string() || !message["body"].is_string())
    return std::unexpected(std::string("메시지의 t 또는 body가 문자열이 아님"));
  constexpr uint64_t kMaxId = uint64_t{1} << 53;  // the page's numbers are exact up to here
  // A negative number or one with a fraction is not stored as unsigned, so -1 and 1.0 are refused,
  // while 0 and 2^53 itself pass.
  if (!message["id"].is_number_unsigned() || message["id"].get<uint64_t>() > kMaxId)
    return std::unexpected(std::string("메시지의 id가 0 이상 2^53 이하의 정수가 아님"));
  return BridgeMessage{.token = message["t"].get<std::string>(),
                       .id = message["id"].get<uint64_t>(),
                       .body = message["body"].get<std::string>()};
}

bool is_local_ui_call(const BridgeMessage& message, std::string_view token,
                      std::string_view source_uri, std::string_view scheme, bool top_frame) {
  // An empty token matches nothing; without that test a message with an empty "t" would equal it.
  return !token.empty() && message.token == token &&
         is_local_ui_source(source_uri, scheme, top_frame);
}

std::string encode_bridge_reply(uint64_t id, std::string_view json_text) {
  // The text is pasted in unquoted, so it must be one complete JSON value: `1,"x":2` would add a
  // key to the reply. With id 7, `[1]` gives `{"id":7,"value":[1]}`.
  if (!nlohmann::json::accept(json_text))
    return encode_bridge_error(id, "응답이 올바른 JSON이 아님");
  return fmt::format("{{\"id\":{},\"value\":{}}}", id, json_text);
}

std::string encode_bridge_error(uint64_t id, std::string_view message) {
  // Dumping as a JSON string adds the quotes and escapes, so quotes or line breaks in the message
  // cannot end it early.
  const std::string text = nlohmann::json(utf8_lossy(message))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format("{{\"id\":{},\"error\":{}}}", id, text);
}

std::string webview2_bridge_script(std::string_view scheme, std::string_view token,
                                   std::string_view page_script) {
  // The colon is added because `location.protocol` includes it. The script compares exactly,
  // unlike `app_url_path`, so the scheme is expected in lower case, as browsers report it.
  const std::string scheme_text = nlohmann::json(std::string(scheme) + ":").dump();
  const std::string host_text = nlohmann::json(std::string(kAppHost)).dump();
  const std::string token_text = nlohmann::json(std::string(token)).dump();
  // Doubled braces are literal ones for the formatter; `page_script` is an argument, so its own
  // braces stay untouched. The script ignores answers that are not objects, so a reply has to be
  // posted as JSON, not as a string. An answer with an unknown or already settled id is dropped.
  return fmt::format(
      R"JS((function () {{
  'use strict';
  if (window !== window.top || location.protocol !== {0} || location.host !== {1}) return;
  const view = window.chrome && window.chrome.webview;
  if (!view) return;
  // Taken now, before any script of the page runs, so that no later change reaches the token.
  const send = view.postMessage.bind(view);
  const listen = view.addEventListener.bind(view);
  const token = {2};
  const pending = new Map();
  let next = 1;
  listen('message', (event) => {{
    const answer = event.data;
    if (!answer || typeof answer !== 'object' || !pending.has(answer.id)) return;
    const call = pending.get(answer.id);
    pending.delete(answer.id);
    if (Object.prototype.hasOwnProperty.call(answer, 'error')) call.reject(answer.error);
    else call.resolve(answer.value);
  }});
  const post = (bodyText) => new Promise((resolve, reject) => {{
    const id = next++;
    pending.set(id, {{ resolve, reject }});
    try {{
      send(JSON.stringify({{ t: token, id, body: String(bodyText) }}));
    }} catch (error) {{
      pending.delete(id);
      reject(String(error));
    }}
  }});
  (function (post) {{
{3}
  }})(post);
}})();
)JS",
      scheme_text, host_text, token_text, page_script);
}

}  // namespace morvik::platform
