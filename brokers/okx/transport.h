#pragma once
// The blocking HTTP connection to the exchange's REST API. `Transport` is the seam the client
// talks through, so it can be mocked out for tests; `OkxHttpTransport` is the real one.

#include <chrono>
#include <cstdint>
#include <expected>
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
};

// The HTTPS connection to one exchange origin. One HTTP client, built with the transport and
// reused for every request; it sends a POST (an order) on a fresh connection that is closed
// afterwards, so the order is never sent a second time by a silent retry on a reused connection.
class OkxHttpTransport final : public Transport {
 public:
  // base_url: the exchange origin (scheme, host and port; no path, no trailing "/"), a deployment
  // setting. The time-out is 15 s in production; tests pass shorter ones.
  static std::expected<OkxHttpTransport, TransportError> create(
      std::string base_url, std::chrono::milliseconds timeout = kExchangeTimeout);

  std::expected<TransportResponse, TransportError> send(const TransportRequest& request) override;

  const std::string& base_url() const { return base_url_; }

 private:
  OkxHttpTransport(std::string base_url, HttpClient client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}
  std::string base_url_;
  HttpClient client_;
};

}  // namespace morvik::brokers::okx
