#pragma once
// The records of the read-only exchange queries (instrument, order book, balance, account
// configuration, order state) and the reply readers that need no request. The queries
// themselves are members of OkxClient (client.h).

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/json.h"
#include "brokers/okx/envelope.h"
#include "brokers/okx/errors.h"

namespace morvik::brokers::okx {

// One spot instrument as the exchange lists it.
struct Instrument {
  std::string inst_id;       // "instId"
  Decimal lot_sz;            // "lotSz", the quantity step
  Decimal min_sz;            // "minSz", the smallest order quantity
  bool stock_token = false;  // "instCategory" is the string "3"
  bool usdt_quoted = false;  // "quoteCcy" is the string "USDT"
  bool live = false;         // "state" is the string "live"
  friend bool operator==(const Instrument&, const Instrument&) = default;
};

// Best bid and ask, both greater than 0.
struct Quote {
  Decimal bid;
  Decimal ask;
  friend bool operator==(const Quote&, const Quote&) = default;
};

// The spot account's balances by the exchange's currency code (compared exactly).
struct Balance {
  std::map<std::string, Decimal, std::less<>> available_amounts;          // free to trade
  std::map<std::string, Decimal, std::less<>> holding_amounts;            // available plus frozen
  std::map<std::string, std::optional<Decimal>, std::less<>> usd_values;  // value in USD
  std::optional<Decimal> total_eq;  // the account's total equity in USD

  // 0 when the currency is not listed.
  Decimal available(std::string_view ccy) const;
  Decimal holding(std::string_view ccy) const;
  // What is held but not available: frozen in open orders (the user's own, say). 0 when the
  // currency is not listed.
  Decimal frozen(std::string_view ccy) const;
  // Nullopt when the currency is not listed or its USD value was not given.
  std::optional<Decimal> usd_value(std::string_view ccy) const;
};

// The identity and permissions the exchange reports for an API key.
struct AccountConfig {
  std::string account_id;          // "acctId", or "uid" when "acctId" is missing
  std::string acct_type;           // "type"
  std::vector<std::string> perms;  // "perm" split at ",", trimmed, empty parts dropped; not empty
  friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

enum class OrderState { Filled, Pending, Canceled };

// The price of the best level of one side ("bids" or "asks") of an order-book entry: a positive
// decimal, or Format "{inst_id} {side} 호가 없음".
std::expected<Decimal, BrokerError> book_level_price(const Json& entry, std::string_view inst_id,
                                                     std::string_view side);

// The balance reply's data array read into a Balance. An amount ("availEq", "availBal",
// "frozenBal") that is missing or empty reads as 0; one that is present but not the text of a
// decimal of at least 0 is a format error naming the currency and the member. So is a frozen
// amount larger than the currency's balance ("cashBal", when it is given and readable): such a
// reply cannot be taken for what is held.
std::expected<Balance, OkxError> parse_balance(const JsonArray& data);

// The instrument reply's data array; nullopt when it is empty. `inst_id` is the id asked for: a
// reply about another instrument is a format error.
std::expected<std::optional<Instrument>, OkxError> parse_instrument(const JsonArray& data,
                                                                    std::string_view inst_id);

// The account-configuration reply's data array.
std::expected<AccountConfig, OkxError> parse_account_config(const JsonArray& data);

// The order reply's data array ("state" of the first entry).
std::expected<OrderState, BrokerError> parse_order_state(const JsonArray& data);

// Exchange code of "order does not exist".
inline constexpr std::string_view kOrderNotFoundCode = "51603";

// One open order of the account as orders-pending lists it.
struct PendingOrder {
  std::string inst_id;
  std::string ord_id;
  std::string cl_ord_id;  // "" when the order has none
  friend bool operator==(const PendingOrder&, const PendingOrder&) = default;
};

// The most orders one page of orders-pending holds, and the "limit" every read asks for.
inline constexpr size_t kPendingOrdersPageLimit = 100;
// The most pages one read of an instrument's open orders asks for (1,000 orders): a bound on the
// requests of one read, which stops there, incomplete.
inline constexpr size_t kPendingOrdersMaxPages = 10;

// The open orders of one instrument, newest first, as far as the read went.
struct PendingOrders {
  std::vector<PendingOrder> orders;
  // False when kPendingOrdersMaxPages full pages were read: more orders may be open behind them.
  bool complete = true;
};

// One finished order of the account as orders-history lists it (the last seven days).
struct HistoryOrder {
  std::string ord_id;
  std::string cl_ord_id;  // "" when the order has none
  std::string side;       // "buy" or "sell"
  Decimal filled;         // "accFillSz", in the base currency
  friend bool operator==(const HistoryOrder&, const HistoryOrder&) = default;
};

// The finished orders of one instrument, newest first, as far as the read went.
struct OrderHistory {
  std::vector<HistoryOrder> orders;
  // False when kPendingOrdersMaxPages full pages were read: older orders may follow.
  bool complete = true;
};

// One page of the orders-history reply for instType=SPOT and `inst_id`, checked as
// parse_pending_orders checks its page; an "accFillSz" that is not a number is a format error.
std::expected<std::vector<HistoryOrder>, OkxError> parse_order_history(const JsonArray& data,
                                                                       std::string_view inst_id);

// One page of the orders-pending reply for instType=SPOT and `inst_id`: every entry an object with
// a non-empty "instId" and "ordId". An "instType" other than "SPOT" or an order of another
// instrument is not the answer asked for: a format error, since nobody may take a list that
// could be wrong for one that is right.
std::expected<std::vector<PendingOrder>, OkxError> parse_pending_orders(const JsonArray& data,
                                                                        std::string_view inst_id);

// True when an order reply's data shows a fill of the order: state "filled" or
// "partially_filled", or an "accFillSz" above 0 (a cancelled order that filled in part).
bool order_shows_fill(const JsonArray& data);

// The error of an order placement whose reply has code "0" but no order entry.
OkxError missing_order_data_error();

}  // namespace morvik::brokers::okx
