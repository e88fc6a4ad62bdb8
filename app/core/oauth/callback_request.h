#pragma once
// The browser's one request to the loopback redirect, judged from its first line alone: the
// query must carry the expected state and a code. Pure functions over bytes, so that the parser
// can be tested and fuzzed without a socket.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/oauth/oauth_error.h"
#include "base/secret.h"

namespace morvik::core::oauth {

// The page answered when the callback is accepted (179 bytes) or refused (191 bytes).
extern const std::string_view kCallbackSuccessPage;
extern const std::string_view kCallbackFailurePage;

// The decoded value of the first "key=" pair of the query ("+" is a space, "%XX" a byte, a "%"
// not followed by two hexadecimal digits stays); the empty text when the decoded bytes are not
// UTF-8; nullopt when no pair has that key.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

// The complete HTTP/1.1 answer with the page, its byte length and "Connection: close".
std::string callback_http_response(bool accepted);

// What to do with the first request line the browser sent.
struct CallbackVerdict {
  // The bytes to write back; empty when nothing is written (the line is not UTF-8 or empty).
  std::string response;
  // The authorization code, or BadCallback / StateMismatch.
  std::expected<SecretString, OAuthError> code;
};

// Judges the first line (up to and including its line feed, or all that arrived before the
// stream ended). Only the query of the request target counts: neither the method nor the path is
// looked at. Accepted when "state" is byte for byte the expected state and "code" is present (an
// empty code counts as present).
CallbackVerdict judge_callback_line(std::string_view line, std::string_view expected_state);

}  // namespace morvik::core::oauth
