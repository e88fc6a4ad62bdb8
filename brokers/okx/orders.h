#pragma once
// What one market order is made of: its request body, the client order id every order carries, the
// pause that paces orders and polls, and how a failed placement is judged. Placing and polling
// themselves are members of OkxClient (client.h): place_market_order, wait_for_fill.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/decimal.h"
#include "base/time.h"
#include "brokers/okx/errors.h"

namespace morvik::brokers::okx {

// The first n characters of the text that are ASCII letters or digits, in order, others skipped.
std::string take_ascii_alnum(std::string_view text, size_t n);

// "mv" + the first 12 ASCII letters or digits of the run id after every leading "sha256:".
std::string client_order_id_prefix(std::string_view run_id);

// prefix + counter (at least 2 digits) + time stamp (at least 6 digits), zero-padded; for the
// second and every later attempt at the same run id, "r" and the attempt number follow, so that a
// retry within the same second never sends the id of an order of an earlier attempt (the exchange
// refuses a repeated "clOrdId" of an order it still holds). The time stamp is always 6 digits and
// the counter and attempt all digits, so the id is unambiguous; with a counter below 1,000 and an
// attempt below 100,000,000 it stays within OKX's 32 letters and digits.
std::string client_order_id(std::string_view prefix, uint32_t counter, uint32_t time_stamp,
                            uint32_t attempt = 1);

// The run's time stamp of client order ids: whole seconds since the Unix epoch modulo 1,000,000.
uint32_t client_order_time_stamp(UtcTime now);

// Blocks for the duration through the sleeper; returns at once when it is zero.
void sleep_unless_zero(Sleeper& sleeper, std::chrono::milliseconds duration);

// The compact JSON body of a market order, members sorted by name: clOrdId, instId, ordType
// "market", side, sz (decimal_text), tdMode "cash", and tgtCcy "base_ccy" for side "buy" only.
// Format "주문 본문 직렬화: {}" when it cannot be written as JSON.
std::expected<std::string, OkxError> market_order_body(std::string_view inst_id,
                                                       std::string_view side,
                                                       const Decimal& quantity,
                                                       std::string_view client_order_id);

// Reads the reply body of an order placement: the "ordId" of an accepted order, or the error. A
// per-order "sCode" other than "" and "0" takes precedence over the reply's own code.
std::expected<std::string, OkxError> parse_order_reply(std::string_view body);

// Where an execution records its orders, so that what a run sent outlives the process: each order
// before it is sent, and its end once known.
class OrderJournal {
 public:
  virtual ~OrderJournal() = default;
  struct Order {
    std::string_view run_id;
    std::string_view symbol;
    std::string_view inst_id;
    std::string_view side;  // "buy" or "sell"
    std::string_view client_order_id;
    const Decimal& quantity;
  };
  // Before the order is sent. An error (its text) stops the run there: no order goes out that the
  // journal does not hold.
  virtual std::expected<void, std::string> sending(const Order& order) = 0;
  // The order's end: what it filled, in the stock token (0 when it was refused, or cancelled with
  // nothing filled), the fee taken of the bought coin when the exchange showed it (negative), and
  // its order id when the exchange gave one. A failure to record it is dropped: the order's end is
  // asked of the exchange again by its client order id.
  virtual void ended(std::string_view client_order_id, std::optional<std::string_view> ord_id,
                     const Decimal& filled, const std::optional<Decimal>& coin_fee) = 0;
};

// True when a failed placement is a definite refusal: the exchange answered and said no to the
// order (status 200 with a code or "sCode" other than "0", or a 4xx status). A code that names
// the exchange's own trouble (service unavailable or offline, system busy, system error, time-out)
// is no refusal, whatever the status. Every other failure (transport error or time-out, a 5xx or
// other status, an unreadable reply, an accepted reply without an order id) means the order may
// have been taken: it is not a refusal either.
bool is_definite_refusal(const OkxError& error);

}  // namespace morvik::brokers::okx
