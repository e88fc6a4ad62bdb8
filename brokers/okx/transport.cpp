#include "brokers/okx/transport.h"

#include "base/secret.h"

namespace morvik::brokers::okx {

std::expected<OkxHttpTransport, TransportError> OkxHttpTransport::create(
    std::string base_url, std::chrono::milliseconds timeout) {
  return create(std::move(base_url), HttpClientOptions{.timeout = timeout});
}

std::expected<OkxHttpTransport, TransportError> OkxHttpTransport::create(
    std::string base_url, HttpClientOptions options) {
  auto client = HttpClient::create(options);
  if (!client) return std::unexpected(TransportError::http(client.error().message));
  return OkxHttpTransport(std::move(base_url), std::move(*client), std::move(options));
}

void OkxHttpTransport::prepare_post() {
  next_post_.reset();  // never two at once
  next_post_.emplace(SingleUseConnection::open(base_url_, options_));
}

std::expected<TransportResponse, TransportError> OkxHttpTransport::send(
    const TransportRequest& request) {
  HttpRequest http{
      .method = request.method,
      .url = base_url_ + request.path,
      .headers = request.headers,
      .body = request.body,
  };
  // A POST (an order) goes out once, on a connection that carried nothing before it and is closed
  // afterwards: a connection found dead fails it, and the caller judges what became of it.
  std::expected<HttpResponse, HttpError> response;
  if (request.method == HttpMethod::Post) {
    SingleUseConnection connection =
        next_post_ ? std::move(*next_post_) : SingleUseConnection::open(base_url_, options_);
    next_post_.reset();
    response = connection.send(http);
  } else {
    response = client_.send(http);
  }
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
