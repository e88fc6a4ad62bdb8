#pragma once
// The one API key the fake exchange accepts, as the client's credentials.

#include "brokers/okx/api_credentials.h"
#include "testing/fake_exchange.h"

namespace morvik::brokers::okx::test {

inline ApiCredentials fake_exchange_credentials(const morvik::test::FakeExchange& exchange) {
  const auto& c = exchange.credentials();
  return {c.api_key, c.secret, c.passphrase};
}

}  // namespace morvik::brokers::okx::test
