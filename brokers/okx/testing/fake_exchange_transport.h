#pragma once
// A transport that hands every request to the fake exchange in-process, without a socket: the
// same routes, checks, faults and request log as over loopback HTTP, for unit tests and
// benchmarks that measure the adapter rather than the network stack.

#include <expected>

#include "brokers/okx/transport.h"
#include "testing/fake_exchange.h"

namespace morvik::brokers::okx::test {

class FakeExchangeTransport final : public Transport {
 public:
  explicit FakeExchangeTransport(morvik::test::FakeExchange& exchange) : exchange_(&exchange) {}

  std::expected<TransportResponse, TransportError> send(const TransportRequest& request) override {
    auto reply =
        exchange_->handle(method_text(request.method), request.path, request.headers, request.body);
    if (!reply)
      return std::unexpected(TransportError::http("Server returned nothing (no headers, no data)"));
    return TransportResponse{static_cast<uint16_t>(reply->status), std::move(reply->body)};
  }

 private:
  morvik::test::FakeExchange* exchange_;
};

}  // namespace morvik::brokers::okx::test
