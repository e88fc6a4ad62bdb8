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
  // curl silently sends a request again when a reused connection closes before any reply byte.
  // For an order that is a second order, so a POST always goes over a connection of its own.
  std::expected<HttpResponse, HttpError> response;
  if (request.method == HttpMethod::Post) {
    auto one_shot = HttpClient::create(client_.options());
    response = one_shot ? one_shot->send(http) : std::unexpected(std::move(one_shot.error()));
  } else {
    response = client_.send(http);
  }
  // The header copies may hold the API key and passphrase.
  for (auto& [name, value] : http.headers) wipe(value);
  if (!response) return std::unexpected(TransportError::http(std::move(response.error().message)));
  return TransportResponse{response->status, std::move(response->body)};
}

}  // namespace morvik::brokers::okx
