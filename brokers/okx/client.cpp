#include "brokers/okx/client.h"

#include "base/log.h"
#include "base/secret.h"
#include "brokers/okx/signing.h"

namespace morvik::brokers::okx {
namespace {

constexpr std::string_view kLogTarget = "morvik_brokers::okx";

}  // namespace

OkxClient::OkxClient(std::unique_ptr<Transport> transport, Clock& clock, Sleeper& sleeper)
    : transport_(std::move(transport)), clock_(&clock), sleeper_(&sleeper) {}

OkxClient::OkxClient(OkxHttpTransport transport, Clock& clock, Sleeper& sleeper)
    : OkxClient(std::make_unique<OkxHttpTransport>(std::move(transport)), clock, sleeper) {}

std::expected<std::string, OkxError> OkxClient::signed_request(
    HttpMethod method, std::string_view path, std::optional<std::string_view> query,
    std::optional<std::string_view> body, const ApiCredentials& credentials) {
  // A key value with CR/LF would split a header: refuse before anything is built.
  if (auto unsafe = credentials.header_safety_error())
    return std::unexpected(OkxError(TransportError::http(std::move(*unsafe))));

  TransportRequest request;
  request.method = method;
  request.path = std::string(path);
  if (query) request.path.append("?").append(*query);
  if (body) request.body = std::string(*body);
  const std::string timestamp = rfc3339_millis_z(clock_->now());
  const char* method_name = method_text(method);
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
  auto response = transport_->send(request);
  for (auto& [name, value] : request.headers) wipe(value);
  if (!response) return std::unexpected(OkxError(std::move(response.error())));
  return check_http_status(std::move(*response));
}

std::expected<JsonArray, OkxError> OkxClient::public_get(std::string_view path_and_query) {
  logger(kLogTarget)->debug("okx 공개 요청 전송 method={} path={}", "GET", path_and_query);
  TransportRequest request{.method = HttpMethod::Get, .path = std::string(path_and_query)};
  auto response = transport_->send(request);
  if (!response) return std::unexpected(OkxError(std::move(response.error())));
  return check_public_response(std::move(*response));
}

OkxBroker::OkxBroker(std::unique_ptr<Transport> transport, ApiCredentials creds, Clock& clock,
                     Sleeper& sleeper)
    : client(std::move(transport), clock, sleeper), credentials(std::move(creds)) {}

OkxBroker::OkxBroker(OkxHttpTransport transport, ApiCredentials creds, Clock& clock,
                     Sleeper& sleeper)
    : client(std::move(transport), clock, sleeper), credentials(std::move(creds)) {}

OkxBroker OkxBroker::with_budget_cap(OkxBroker broker, std::optional<Decimal> cap) {
  if (cap && *cap > Decimal()) {
    broker.client.budget_cap = *cap;
  } else {
    broker.client.budget_cap.reset();
  }
  return broker;
}

}  // namespace morvik::brokers::okx
