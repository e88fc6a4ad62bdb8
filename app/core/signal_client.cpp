/*
 * Fetches signed artifact envelopes and backtest curves over HTTP and reports failures as
 * SignalError. Both fetches go through get_authed, which sends with send_get and reduces the HTTP
 * status to a body, nullopt or an error; only a body is then parsed against a fixed record shape.
 * The tokens are shared state: a refresh replaces both and tokens_held can drop both for good, so
 * it is asked before a token is used. Decoding checks the signature's length, not that it matches
 * the payload.
 */
#include "app/core/signal_client.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "base/crypto.h"
#include "base/strict_json.h"
#include "base/utf8.h"

namespace morvik::core {
namespace {

// Fields are picked by position after reading, so the order in these arrays has to agree with the
// [0] and [1] in decode_envelope and parse_backtest_curve.
constexpr std::array<JsonField, 2> kEnvelopeFields = {{{"payload_b64"}, {"signature_b64"}}};
constexpr JsonRecordShape kEnvelopeShape{"struct SignedPayloadBody", kEnvelopeFields, false};
constexpr std::array<JsonField, 2> kCurveFields = {{{"strategy_id"}, {"points"}}};
constexpr JsonRecordShape kCurveShape{"struct BacktestCurveResponse", kCurveFields, false};
constexpr std::array<JsonField, 2> kPointFields = {{{"as_of"}, {"equity"}}};
constexpr JsonRecordShape kPointShape{"struct BacktestCurvePoint", kPointFields, false};

bool is_b64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Expects a character that is_b64_symbol accepts: anything outside the letters, digits and "+"
// comes out as 63, the value of "/".
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// Why a text is not canonical padded base64.
std::string base64_problem(std::string_view text) {
  // Splits the text into a leading run of symbols and the run of "=" after it; whatever follows
  // those two is the first character out of place.
  size_t symbols = 0;
  while (symbols < text.size() && is_b64_symbol(text[symbols])) ++symbols;
  size_t pads = 0;
  while (symbols + pads < text.size() && text[symbols + pads] == '=') ++pads;
  const size_t end = symbols + pads;
  if (end < text.size()) {
    // After a "=" the fault is put on the padding, as in "QQ=A"; without one the character itself
    // is named, so "Q*==" gives symbol 42, offset 1.
    if (pads > 0) return "invalid padding";
    return fmt::format("invalid symbol {}, offset {}", static_cast<unsigned char>(text[end]), end);
  }
  // Each symbol carries 6 bits, so a single one left over after the groups of four cannot fill a
  // byte.
  if (symbols % 4 == 1) return "invalid length";
  const size_t needed = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
  if (pads != needed) return "invalid padding";
  if (symbols > 0 && symbols % 4 != 0) {
    const size_t last = symbols - 1;
    // Two leftover symbols hold 12 bits for one byte, leaving 4 unused; three hold 18 bits for two
    // bytes, leaving 2. The unused bits must be zero: in "QR==" R is 17 and 17 & 15 is 1, so
    // symbol 82 at offset 1 is reported, while Q (16) would pass.
    const int unused_bits = symbols % 4 == 2 ? 4 : 2;
    if ((b64_value(text[last]) & ((1 << unused_bits) - 1)) != 0)
      return fmt::format("invalid last symbol {}, offset {}",
                         static_cast<unsigned char>(text[last]), last);
  }
  // The fallback for a text the decoder refused although none of the checks above found a reason.
  return "invalid base64";
}

// Goes from JSON to record shape, strings and base64, stopping at the first failure. Each failure
// becomes Unavailable, so a caller gets either both parts or none.
std::expected<SignedPayload, SignalError> decode_envelope(std::string_view body) {
  const auto off_contract = [](const std::string& reader_message) {
    return std::unexpected(
        SignalError::unavailable(fmt::format("응답 계약 불일치(JSON): {}", reader_message)));
  };
  auto root = parse_strict_json(body);
  if (!root) return off_contract(root.error());
  auto fields = read_json_record(*root, kEnvelopeShape);
  if (!fields) return off_contract(fields.error());
  auto payload_b64 = read_json_string(*(*fields)[0]);
  if (!payload_b64) return off_contract(payload_b64.error());
  auto signature_b64 = read_json_string(*(*fields)[1]);
  if (!signature_b64) return off_contract(signature_b64.error());

  auto payload = decode_base64_standard(*payload_b64);
  if (!payload)
    return std::unexpected(
        SignalError::unavailable(fmt::format("payload_b64 디코딩 실패: {}", payload.error())));
  auto signature = decode_base64_standard(*signature_b64);
  if (!signature)
    return std::unexpected(
        SignalError::unavailable(fmt::format("signature_b64 디코딩 실패: {}", signature.error())));
  // Has to come before the memcpy below, which reads exactly 64 bytes whatever the decoded length.
  if (signature->size() != 64)
    return std::unexpected(SignalError::unavailable("서명 길이 64바이트 아님"));
  SignedPayload out;
  out.payload = std::move(*payload);
  std::memcpy(out.signature.data(), signature->data(), 64);
  return out;
}

}  // namespace

std::string SignalError::text() const {
  switch (kind) {
    case Kind::Unavailable:
      // A status of 0 means no HTTP status was judged, so the text says there was no answer.
      if (status != 0) return fmt::format("서버 응답 오류: {}", detail);
      return fmt::format("서버 응답 없음: {}", detail);
    case Kind::Unauthorized:
      return fmt::format("서버 인증 거부: HTTP {} — 구독 토큰을 확인하세요", status);
    case Kind::SessionExpired:
      return "로그인 세션이 만료되었습니다 — 구독 인증을 다시 해주세요";
  }
  return "서버 오류";
}

bool valid_strategy_id(std::string_view id) {
  // Without this check an empty id would pass, since the loop would have nothing to refuse.
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::string> decode_base64_standard(std::string_view text) {
  auto bytes = base64_standard_decode(text);
  // The reason is worked out by a second scan of the text, made only after decoding has failed.
  if (!bytes) return std::unexpected(base64_problem(text));
  return std::string(bytes->begin(), bytes->end());
}

TokenRefresher::TokenRefresher(std::string server_url, SecretString refresh_token,
                               OnRefresh on_refresh)
    : server_url_(std::move(server_url)),
      refresh_token_(std::move(refresh_token)),
      on_refresh_(std::move(on_refresh)) {}

SignalClient::SignalClient(HttpClient http, std::string base_url, SecretString access_token)
    : http_(std::move(http)),
      base_url_(std::move(base_url)),
      access_token_(std::move(access_token)),
      strategy_id_(kDefaultStrategyId) {}

std::expected<SignalClient, SignalError> SignalClient::create(std::string base_url,
                                                              SecretString access_token) {
  auto http = HttpClient::create(
      HttpClientOptions{.timeout = kSignalRequestTimeout, .max_body_bytes = kSignalAnswerMaxBytes});
  if (!http)
    return std::unexpected(SignalError::unavailable(
        fmt::format("HTTP 클라이언트 생성 실패: {}", http.error().message)));
  // Request paths start with "/", so a slash kept at the end of the base URL would be doubled.
  return SignalClient(std::move(*http), std::string(without_trailing_slashes(base_url)),
                      std::move(access_token));
}

// Moves the client out into the result: the object it is called on is left moved-from, and the
// caller must go on with the returned one. with_token_hold works the same way.
SignalClient SignalClient::with_refresher(TokenRefresher refresher) && {
  refresher_.emplace(std::move(refresher));
  return std::move(*this);
}

SignalClient SignalClient::with_token_hold(TokenHold hold) && {
  hold_ = std::move(hold);
  return std::move(*this);
}

// Not a plain query: the first time the hold answers true, this empties the access token and
// destroys the refresher. From then on it returns true without asking the hold, so a hold that
// later turns false does not revive the client. With no hold set it returns false.
bool SignalClient::tokens_held() {
  if (tokens_dropped_) return true;
  if (!hold_ || !hold_()) return false;
  access_token_ = SecretString();
  refresher_.reset();
  tokens_dropped_ = true;
  return true;
}

std::expected<HttpResponse, SignalError> SignalClient::send_get(const std::string& url) {
  if (tokens_held()) return std::unexpected(SignalError::session_expired());
  // The token goes into a header: a control character there would end the header early.
  if (has_control_char(access_token_.view()))
    return std::unexpected(
        SignalError::unavailable("요청 실패: 액세스 토큰에 허용되지 않는 문자가 있음"));
  HttpRequest request{.method = HttpMethod::Get, .url = url};
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", access_token_.view()));
  auto response = http_.send(request);
  // The header holds a plain copy of the token outside SecretString. It is the last header added,
  // and it is wiped before the result is looked at, so a failed request clears it too.
  wipe(request.headers.back().second);
  if (!response)
    return std::unexpected(
        SignalError::unavailable(fmt::format("요청 실패: {}", response.error().message)));
  return std::move(*response);
}

std::expected<std::optional<std::string>, SignalError> SignalClient::get_authed(
    std::string_view path) {
  const std::string url = base_url_ + std::string(path);
  auto response = send_get(url);
  if (!response) return std::unexpected(response.error());

  // Without a refresher a 401 or 403 falls through to the status checks below and becomes
  // Unauthorized.
  if ((response->status == 401 || response->status == 403) && refresher_) {
    // The hold may have changed during the first request, and the refresh sends a token as well.
    // Returning here also matters because a true answer has just destroyed the refresher that the
    // next line dereferences.
    if (tokens_held()) return std::unexpected(SignalError::session_expired());
    auto pair = oauth::refresh_tokens(refresher_->server_url_, refresher_->refresh_token_.view());
    if (!pair) {
      // Only a refused refresh token asks for a new sign-in. Other refresh failures leave the
      // stored tokens as they were, so a later call can try again.
      if (pair.error().kind == oauth::OAuthError::Kind::TokenRejected)
        return std::unexpected(SignalError::session_expired());
      return std::unexpected(
          SignalError::unavailable(fmt::format("토큰 갱신 실패: {}", pair.error().text())));
    }
    // The client adopts both tokens before the callback and the repeated request. It takes clones
    // because the callback still needs the pair, and the callback runs first so that the new pair
    // is handed over even if the repeat fails.
    access_token_ = pair->access_token.clone();
    refresher_->refresh_token_ = pair->refresh_token.clone();
    if (refresher_->on_refresh_) refresher_->on_refresh_(*pair);
    response = send_get(url);
    if (!response) return std::unexpected(response.error());
  }

  // Judges the last response received. A second 401 or 403 ends here as Unauthorized, because the
  // refresh above is a single step and not a loop.
  const uint16_t status = response->status;
  if (status == 401 || status == 403) return std::unexpected(SignalError::unauthorized(status));
  if (status == 404) return std::optional<std::string>();
  if (status >= 200 && status <= 299) {
    // A success status can come with a body that was not read in full; such a body must not reach
    // the parsers.
    if (response->body_error)
      return std::unexpected(
          SignalError::unavailable(fmt::format("응답 본문 읽기 실패: {}", *response->body_error)));
    return std::optional<std::string>(std::move(response->body));
  }
  // For example, a 500 gives the detail "HTTP 500" with status 500, which text() words as an
  // answered error.
  return std::unexpected(SignalError::http_status(status));
}

std::expected<std::optional<SignedPayload>, SignalError> SignalClient::fetch_signed_payload(
    std::string_view path) {
  auto body = get_authed(path);
  if (!body) return std::unexpected(body.error());
  // The outer result carries errors and the inner optional carries the 404, so an absent artifact
  // is not an error.
  if (!body->has_value()) return std::optional<SignedPayload>();
  auto decoded = decode_envelope(**body);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<SignedPayload>(std::move(*decoded));
}

std::expected<std::optional<SignedPayload>, SignalError> SignalClient::fetch_artifact_payload() {
  // set_strategy stores any text, so this is where a bad id is stopped before it reaches a URL.
  if (!valid_strategy_id(strategy_id_))
    return std::unexpected(SignalError::unavailable("invalid strategy id"));
  return fetch_signed_payload("/v1/artifact/latest?strategy_id=" + url_encode(strategy_id_));
}

// Stops at the first record that does not fit and returns its message, so a curve is never
// returned with points left out.
std::expected<BacktestCurveResponse, std::string> parse_backtest_curve(std::string_view body) {
  auto root = parse_strict_json(body);
  if (!root) return std::unexpected(root.error());
  auto fields = read_json_record(*root, kCurveShape);
  if (!fields) return std::unexpected(fields.error());
  BacktestCurveResponse curve;
  auto strategy = read_json_string(*(*fields)[0]);
  if (!strategy) return std::unexpected(strategy.error());
  curve.strategy_id = std::string(*strategy);
  const JsonNode& points = *(*fields)[1];
  if (points.kind != JsonNode::Kind::Array)
    return std::unexpected(json_invalid_type(points, "a sequence"));
  curve.points.reserve(points.items.size());
  for (const JsonNode& item : points.items) {
    auto pf = read_json_record(item, kPointShape);
    if (!pf) return std::unexpected(pf.error());
    auto as_of = read_json_date(*(*pf)[0]);
    if (!as_of) return std::unexpected(as_of.error());
    auto equity = read_json_string(*(*pf)[1]);
    if (!equity) return std::unexpected(equity.error());
    curve.points.push_back(BacktestCurvePoint{*as_of, std::string(*equity)});
  }
  return curve;
}

std::expected<std::optional<BacktestCurveResponse>, SignalError> SignalClient::fetch_backtest_curve(
    std::string_view strategy_id) {
  if (!valid_strategy_id(strategy_id))
    return std::unexpected(SignalError::unavailable("invalid strategy id"));
  auto body = get_authed("/v1/backtest/curve?strategy_id=" + url_encode(strategy_id));
  if (!body) return std::unexpected(body.error());
  if (!body->has_value()) return std::optional<BacktestCurveResponse>();
  auto curve = parse_backtest_curve(**body);
  if (!curve)
    return std::unexpected(
        SignalError::unavailable(fmt::format("curve response JSON invalid: {}", curve.error())));
  // The curve must name the strategy that was asked for; otherwise another strategy's points would
  // be returned under the requested id.
  if (curve->strategy_id != strategy_id)
    return std::unexpected(
        SignalError::unavailable("curve response strategy does not match request"));
  return std::optional<BacktestCurveResponse>(std::move(*curve));
}

}  // namespace morvik::core
