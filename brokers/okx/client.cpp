/*
 * Sends signed and public REST requests through one transport, paced by the rate limiter. Both
 * request methods pick a bucket and hand a function that builds the request to one shared loop,
 * which waits, builds, sends and, for a rate-limited GET, repeats. The signed path returns the raw
 * body once the HTTP status is checked; the public path also unpacks the reply. The client keeps
 * only pointers to its clock and sleeper, so both must outlive it.
 */
#include "brokers/okx/client.h"

#include "base/log.h"
#include "base/secret.h"
#include "brokers/okx/signing.h"

namespace morvik::brokers::okx {

// A null limiter falls back to the one shared by the process, so passing null does not switch
// limiting off.
OkxClient::OkxClient(std::unique_ptr<Transport> transport, Clock& clock, Sleeper& sleeper,
                     std::shared_ptr<RateLimiter> limiter)
    : transport_(std::move(transport)),
      clock_(&clock),
      sleeper_(&sleeper),
      limiter_(limiter ? std::move(limiter) : process_rate_limiter()) {}

OkxClient::OkxClient(OkxHttpTransport transport, Clock& clock, Sleeper& sleeper,
                     std::shared_ptr<RateLimiter> limiter)
    : OkxClient(std::make_unique<OkxHttpTransport>(std::move(transport)), clock, sleeper,
                std::move(limiter)) {}

std::expected<TransportResponse, TransportError> OkxClient::send_within_limits(
    const std::optional<RateBucket>& bucket, const std::function<TransportRequest()>& build) {
  for (int retry = 0;; ++retry) {
    RateLimiter::Slot slot;
    // The slot is taken before the request is built: the wait may be long, and a timestamp made
    // before it would be old when sent.
    if (bucket) slot = limiter_->acquire(*bucket);
    TransportRequest request = build();
    auto response = transport_->send(request);
    // The header values include copies of the API key and passphrase, so they are wiped before any
    // return. The path is kept for the warning below.
    for (auto& [name, value] : request.headers) wipe(value);
    slot.release();
    // An order is never sent twice: a refusal for the rate limit is a definite refusal.
    if (!response || request.method != HttpMethod::Get || !bucket) return response;
    // The count starts at 0, so a limit of 2 would allow three sends; the last refusal goes back
    // as an ordinary response.
    if (!is_rate_limited(response->status, response->body) || retry == kRateLimitedRetries)
      return response;
    logger(kLogTarget)
        ->warn("okx 요청 한도 초과 — 한도 구간이 지난 뒤 다시 요청 path={}", request.path);
    limiter_->back_off(*bucket);
  }
}

std::expected<std::string, OkxError> OkxClient::signed_request(
    HttpMethod method, std::string_view path, std::optional<std::string_view> query,
    std::optional<std::string_view> body, const ApiCredentials& credentials) {
  // A key value with CR/LF would split a header: refuse before anything is built.
  if (auto unsafe = credentials.header_safety_error())
    return std::unexpected(OkxError(TransportError::http(std::move(*unsafe))));

  const auto bucket =
      rate_bucket(method, path, query.value_or(""), body.value_or(""), credentials.api_key.view());
  // Built again for each attempt, so that a request tried again carries a fresh timestamp.
  auto build = [&]() {
    TransportRequest request;
    request.method = method;
    request.path = std::string(path);
    if (query) request.path.append("?").append(*query);
    if (body) request.body = std::string(*body);
    const std::string timestamp = rfc3339_millis_z(clock_->now());
    const char* method_name = method_text(method);
    // The signature covers the timestamp, the path with its query and the body, so all of them
    // must be sent exactly as they stand here.
    std::string signature =
        sign_request(timestamp, method_name, request.path, request.body, credentials.secret.view());
    request.headers = {
        {"Content-Type", "application/json"},
        {"OK-ACCESS-KEY", credentials.api_key.str()},
        {"OK-ACCESS-SIGN", std::move(signature)},
        {"OK-ACCESS-TIMESTAMP", timestamp},
        {"OK-ACCESS-PASSPHRASE", credentials.passphrase.str()},
    };
    logger(kLogTarget)->debug("okx 요청 전송 method={} path={}", method_name, request.path);
    return request;
  };
  auto response = send_within_limits(bucket, build);
  if (!response) return std::unexpected(OkxError(std::move(response.error())));
  return check_http_status(std::move(*response));
}

std::expected<JsonArray, OkxError> OkxClient::public_get(std::string_view path_and_query) {
  // For "/a?b=1" the path is "/a" and the query "b=1"; without a question mark the path is the
  // whole text and the query is empty.
  const size_t question = path_and_query.find('?');
  const std::string_view path = path_and_query.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : path_and_query.substr(question + 1);
  auto build = [&]() {
    logger(kLogTarget)->debug("okx 공개 요청 전송 method={} path={}", "GET", path_and_query);
    return TransportRequest{.method = HttpMethod::Get, .path = std::string(path_and_query)};
  };
  auto response = send_within_limits(rate_bucket(HttpMethod::Get, path, query, "", ""), build);
  if (!response) return std::unexpected(OkxError(std::move(response.error())));
  return check_public_response(std::move(*response));
}

OkxBroker::OkxBroker(std::unique_ptr<Transport> transport, ApiCredentials creds, Clock& clock,
                     Sleeper& sleeper, std::shared_ptr<RateLimiter> limiter)
    : client(std::move(transport), clock, sleeper, std::move(limiter)),
      credentials(std::move(creds)) {}

OkxBroker::OkxBroker(OkxHttpTransport transport, ApiCredentials creds, Clock& clock,
                     Sleeper& sleeper, std::shared_ptr<RateLimiter> limiter)
    : client(std::move(transport), clock, sleeper, std::move(limiter)),
      credentials(std::move(creds)) {}

}  // namespace morvik::brokers::okx
