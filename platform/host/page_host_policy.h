#pragma once
// The decisions of the page host, kept apart from the web view's calls so that every platform's
// host makes them alike and they are tested without a web view: which address is the app's own,
// which request of the app's scheme is answered and with what, which navigation may go ahead,
// which page message counts as the app's own page calling, and how a call and its answer travel
// between the page and the host.
//
// The app's pages live at "{scheme}://app/{path}": a host part of its own ("app"), so that the
// page has an origin of its own (storage and same-origin fetches work) on every web view.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace morvik::platform {

inline constexpr std::string_view kAppHost = "app";

// "{scheme}://app" followed by `path` (a "/" is put in front of a path without one).
std::string app_url(std::string_view scheme, std::string_view path);

// True when `uri` is an address of the app's own pages: the scheme (letters compared without
// case), "://app", no user, no port, and a path (possibly empty) after it.
bool is_app_url(std::string_view uri, std::string_view scheme);

// Why a request of the app's scheme gets no file.
struct SchemeRefusal {
  int status = 0;      // 400 (a malformed or unsafe address) or 404 (a path nobody serves)
  std::string reason;  // the Korean sentence, for the log
};

// The path (percent escapes decoded, query and fragment removed) that a request for `uri` asks
// for. Refused: another scheme or host, a path not starting with "/", a segment "." or "..",
// a backslash, a NUL or other control character, an escape that is malformed or that stands for
// "/" or "\" (an encoded separator would let one segment name another folder), and text that is
// not UTF-8.
std::expected<std::string, SchemeRefusal> scheme_request_path(std::string_view uri,
                                                              std::string_view scheme);

// The answer to a request for `uri`: the file `serve` gives for its path, or the refusal.
std::expected<SchemeFile, SchemeRefusal> answer_scheme_request(std::string_view uri,
                                                               std::string_view scheme,
                                                               const SchemeHandler& serve);

// True when the web view may navigate to `uri`: only the app's own pages.
bool navigation_allowed(std::string_view uri, std::string_view scheme);

// True when a message whose document is `source_uri` may call the host as the app's own page:
// the document is one of the app's own pages and the message came from the top frame.
bool is_local_ui_source(std::string_view source_uri, std::string_view scheme, bool top_frame);

// One call as the page script sends it: the JSON text
// {"t": <the host's token>, "id": <integer>, "body": <text>}.
struct BridgeMessage {
  std::string token;  // what the injected script was given; other scripts of the page lack it
  uint64_t id = 0;    // the page's number of the call, given back with its answer
  std::string body;
};

// The longest message text the host reads, in bytes; a longer one is refused unread.
inline constexpr size_t kBridgeMessageMaxBytes = 8 * 1024 * 1024;

// Reads one message the page posted. Refused, with a sentence: text over the size limit, and text
// that is not one JSON object of exactly a text "t", a whole-number "id" (0 to 2^53) and a text
// "body".
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

// True when `message` is a call of the app's own page: it carries the host's `token` and its
// document passes is_local_ui_source.
bool is_local_ui_call(const BridgeMessage& message, std::string_view token,
                      std::string_view source_uri, std::string_view scheme, bool top_frame);

// The JSON text that answers call `id`: {"id":id,"value":<json_text>} for a resolved call and
// {"id":id,"error":"<message>"} for a rejected one. A `json_text` that is not one JSON value is
// sent as a rejection instead, since the page could not read it.
std::string encode_bridge_reply(uint64_t id, std::string_view json_text);
std::string encode_bridge_error(uint64_t id, std::string_view message);

// The script a WebView2 host adds to every document: in the top frame of the app's own pages it
// gives `page_script` its `post(bodyText)` over chrome.webview.postMessage, and hands each answer
// back to the promise of its call. Elsewhere it does nothing.
std::string webview2_bridge_script(std::string_view scheme, std::string_view token,
                                   std::string_view page_script);

}  // namespace morvik::platform
