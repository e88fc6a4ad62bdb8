// Any bytes as an exchange reply: the envelope and every query reader must end in a value or an
// error, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brokers/okx/envelope.h"
#include "brokers/okx/queries.h"

using namespace morvik::brokers::okx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)check_http_status(TransportResponse{static_cast<uint16_t>(size % 600), std::string(body)});
  auto parsed = parse_envelope(body);
  if (!parsed) {
    (void)parsed.error().text();
    return 0;
  }
  (void)parse_balance(*parsed);
  (void)parse_instrument(*parsed, "XAAPL-USDT");
  (void)parse_account_config(*parsed);
  (void)parse_order_state(*parsed);
  if (!parsed->empty()) {
    (void)book_level_price(parsed->front(), "XAAPL-USDT", "bids");
    (void)decimal_field(parsed->front(), "lotSz");
  }
  return 0;
}
