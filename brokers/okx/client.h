#pragma once
// The exchange client (`OkxClient`): signed and public REST requests over one transport, plus the
// in-memory state of the last pre-check and execution. `OkxBroker` is what the run engine holds:
// a client and the account's credentials.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/decimal.h"
#include "base/time.h"
#include "brokers/okx/api_credentials.h"
#include "brokers/okx/envelope.h"
#include "brokers/okx/errors.h"
#include "brokers/okx/instrument_spec.h"
#include "brokers/okx/intent_record.h"
#include "brokers/okx/key_registration_error.h"
#include "brokers/okx/queries.h"
#include "brokers/okx/transport.h"

namespace morvik::brokers::okx {

class OkxClient {
 public:
  // Defaults: no last run id, 0.5 s between fill polls, 0.3 s before each order, 6 polls, empty
  // maps, no budget cap. The clock gives the request timestamp; the sleeper makes the pauses.
  explicit OkxClient(std::unique_ptr<Transport> transport, Clock& clock = system_clock(),
                     Sleeper& sleeper = thread_sleeper());
  explicit OkxClient(OkxHttpTransport transport, Clock& clock = system_clock(),
                     Sleeper& sleeper = thread_sleeper());
  OkxClient(OkxClient&&) noexcept = default;
  OkxClient& operator=(OkxClient&&) noexcept = default;

  // A private request signed with the given credentials: the reply body of a status-200 reply.
  // The envelope is read by the caller. Credentials holding a control character are refused
  // before anything is built (TransportError).
  std::expected<std::string, OkxError> signed_request(HttpMethod method, std::string_view path,
                                                      std::optional<std::string_view> query,
                                                      std::optional<std::string_view> body,
                                                      const ApiCredentials& credentials);

  // A public GET of a path that already holds its query; the reply's "data" array.
  std::expected<JsonArray, OkxError> public_get(std::string_view path_and_query);

  // --- Market and account queries (queries.cpp) ---

  // One spot instrument; nullopt when the exchange does not list it.
  std::expected<std::optional<Instrument>, BrokerError> instrument(std::string_view inst_id);
  // Best bid and ask of the order book (depth 1).
  std::expected<Quote, BrokerError> best_quotes(std::string_view inst_id);
  std::expected<Balance, BrokerError> balance(const ApiCredentials& credentials);
  // The identity and permissions of the key the request is signed with.
  std::expected<AccountConfig, KeyRegistrationError> account_config(
      const ApiCredentials& credentials);
  std::expected<OrderState, BrokerError> order_state(const ApiCredentials& credentials,
                                                     std::string_view inst_id,
                                                     std::string_view ord_id);

  Clock& clock() const { return *clock_; }
  Sleeper& sleeper() const { return *sleeper_; }

  // State of the last pre-check and execution (memory only, lost with the client).
  std::optional<std::string> last_run_id;        // run id (artifact hash) of the last execution
  std::chrono::milliseconds poll_interval{500};  // pause between two fill polls
  std::chrono::milliseconds order_pause{300};    // pause before each order
  uint32_t max_polls = 6;                        // fill polls of one order
  std::map<std::string, InstrumentSpec> instruments;  // by symbol, filled by the pre-check
  std::map<std::string, IntentRecord> intents;        // by symbol, filled by the execution
  std::optional<Decimal> budget_cap;                  // operating limit in USDT; > 0 when present

 private:
  std::unique_ptr<Transport> transport_;
  Clock* clock_;
  Sleeper* sleeper_;
};

// What the run engine holds: the client and the account's credentials, both owned. The
// credentials are wiped when the broker is dropped.
class OkxBroker {
 public:
  OkxBroker(std::unique_ptr<Transport> transport, ApiCredentials credentials,
            Clock& clock = system_clock(), Sleeper& sleeper = thread_sleeper());
  OkxBroker(OkxHttpTransport transport, ApiCredentials credentials, Clock& clock = system_clock(),
            Sleeper& sleeper = thread_sleeper());
  OkxBroker(OkxBroker&&) noexcept = default;
  OkxBroker& operator=(OkxBroker&&) noexcept = default;

  // The broker with its budget cap replaced: the given value when it is present and greater than
  // 0, else no cap.
  static OkxBroker with_budget_cap(OkxBroker broker, std::optional<Decimal> cap);

  OkxClient client;
  ApiCredentials credentials;
};

}  // namespace morvik::brokers::okx
