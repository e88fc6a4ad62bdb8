#pragma once
// Reading the exchange's replies: the HTTP status check, the {"code","msg","data"} envelope, and
// the string-encoded fields (every exchange number arrives as a JSON string).

#include <expected>
#include <string>
#include <string_view>

#include "base/decimal.h"
#include "base/json.h"
#include "brokers/okx/errors.h"
#include "brokers/okx/transport.h"

namespace morvik::brokers::okx {

using JsonArray = Json::array_t;

// Characters of a non-200 body kept in the Http error.
inline constexpr size_t kHttpErrorBodyChars = 200;

// Status 200 gives the body; any other gives OkxError::Http with the status and the first 200
// Unicode characters of the body (bytes that are not UTF-8 shown as U+FFFD).
std::expected<std::string, OkxError> check_http_status(TransportResponse response);

// check_http_status, then parse_envelope of the body.
std::expected<JsonArray, OkxError> check_public_response(TransportResponse response);

// The reply envelope: JSON (else Format "JSON 파싱: ..."), "code" a string (else Format
// "code 필드 없음"), a code other than "0" is Api {code, msg}, and with "0" "data" must be an
// array (else Format "data 배열 없음"), which is the result.
std::expected<JsonArray, OkxError> parse_envelope(std::string_view body);

// The member as a non-empty JSON string; otherwise Format "{name} 필드 없음".
std::expected<std::string, OkxError> string_field(const Json& object, std::string_view name);

// The member when it is a JSON string (possibly empty); the empty string otherwise.
std::string string_member_or_empty(const Json& object, std::string_view name);

// string_field, then parse_decimal; a text that does not parse is Format "{name} 파싱 불가".
std::expected<Decimal, OkxError> decimal_field(const Json& object, std::string_view name);

// The member's decimal when it is a non-empty string that parses; nullopt otherwise (for the
// optional fields, where anything else counts as absent).
std::optional<Decimal> optional_decimal_field(const Json& object, std::string_view name);

}  // namespace morvik::brokers::okx
