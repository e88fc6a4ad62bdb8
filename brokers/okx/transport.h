#pragma once
// The blocking HTTP connection to the exchange's REST API. `Transport` is the seam the client
// talks through, so it can be mocked out for tests; `OkxHttpTransport` is the real one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/http.h"
#include "brokers/okx/errors.h"

namespace morvik::brokers::okx {

using morvik::HttpMethod;

// Request time-out of the exchange connection.
inline constexpr std::chrono::milliseconds kExchangeTimeout{15000};

// One request handed to the transport.
struct TransportRequest {
  HttpMethod method = HttpMethod::Get;
  std::string path;     // path and, when there is one, "?" and the query; begins with "/"
  HttpHeaders headers;  // sent in list order
  std::string body;     // empty: no body
};

struct TransportResponse {
  uint16_t status = 0;
  std::string body;  // the bytes as received
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and waits for the status and the whole body. Any status is a response.
  virtual std::expected<TransportResponse, TransportError> send(
      const TransportRequest& request) = 0;
  // Begins, ahead of time, the connection that the next POST goes out on, so that it is made
  // while the caller waits for something else. A transport without connections does nothing.
  virtual void prepare_post() {}
};

// The HTTPS connection to one exchange origin. One HTTP client, built with the transport and
// reused for every GET. A POST (an order) goes out on a connection of its own that carries
// nothing else and is closed afterwards (SingleUseConnection, base/http.h): no library can send
// it a second time, as a retry on a connection that died. That connection is the one
// prepare_post began, when there is one, or else one made for the POST there and then.
class OkxHttpTransport final : public Transport {
 public:
  // base_url: the exchange origin (scheme, host and port; no path, no trailing "/"), a deployment
  // setting. The time-out is 15 s in production; tests pass shorter ones.
  static std::expected<OkxHttpTransport, TransportError> create(
      std::string base_url, std::chrono::milliseconds timeout = kExchangeTimeout);
  // The same with every option of the HTTP client (benchmarks on a loopback TLS endpoint name the
  // authority its certificate is verified against).
  static std::expected<OkxHttpTransport, TransportError> create(std::string base_url,
                                                                HttpClientOptions options);

  std::expected<TransportResponse, TransportError> send(const TransportRequest& request) override;
  // Starts connecting (TCP and TLS) on a thread of its own; a connection begun earlier and not
  // used is closed.
  void prepare_post() override;

  const std::string& base_url() const { return base_url_; }

 private:
  OkxHttpTransport(std::string base_url, HttpClient client, HttpClientOptions options)
      : base_url_(std::move(base_url)), client_(std::move(client)), options_(std::move(options)) {}
  std::string base_url_;
  HttpClient client_;
  HttpClientOptions options_;
  std::optional<SingleUseConnection> next_post_;
};

}  // namespace morvik::brokers::okx
