#include "brokers/okx/transport.h"

#include "base/secret.h"

namespace morvik::brokers::okx {

std::expected<OkxHttpTransport, TransportError> OkxHttpTransport::create(
    std::string base_url, std::chrono::milliseconds timeout) {
  auto client = HttpClient::create(HttpClientOptions{.timeout = timeout});
  if (!client) return std::unexpected(TransportError::http(client.error().message));
  return OkxHttpTransport(std::move(base_url), std::move(*client));
}

std::expected<TransportResponse, TransportError> OkxHttpTransport::send(
    const TransportRequest& request) {
  HttpRequest http{
      .method = request.method,
      .url = base_url_ + request.path,
      .headers = request.headers,
      .body = request.body,
  };
  // The HTTP client sends every POST (an order) on a connection of its own, closed afterwards:
  // it is never sent a second time by a silent retry on a reused connection that died.
  auto response = client_.send(http);
  // The header copies may hold the API key and passphrase.
  for (auto& [name, value] : http.headers) wipe(value);
  if (!response) return std::unexpected(TransportError::http(std::move(response.error().message)));
  // A body past the cap cannot be read. Only a 200 is read as a reply; any other status is an
  // error whose text keeps the start of the body, which the part that arrived holds.
  if (response->body_error && response->status == 200)
    return std::unexpected(TransportError::http(std::move(*response->body_error)));
  return TransportResponse{response->status, std::move(response->body)};
}

}  // namespace morvik::brokers::okx
