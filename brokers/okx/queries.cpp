#include <fmt/format.h>

#include <set>

#include "base/http.h"
#include "base/utf8.h"
#include "brokers/okx/client.h"

namespace morvik::brokers::okx {
namespace {

constexpr std::string_view kInstrumentsPath = "/api/v5/public/instruments";
constexpr std::string_view kBooksPath = "/api/v5/market/books";
constexpr std::string_view kBalancePath = "/api/v5/account/balance";
constexpr std::string_view kConfigPath = "/api/v5/account/config";
constexpr std::string_view kOrderPath = "/api/v5/trade/order";
constexpr std::string_view kPendingOrdersPath = "/api/v5/trade/orders-pending";
constexpr std::string_view kOrderHistoryPath = "/api/v5/trade/orders-history";

// Exchange code of "instrument does not exist".
constexpr std::string_view kNotListedCode = "51001";

template <class T>
std::expected<T, BrokerError> as_broker(std::expected<T, OkxError> r) {
  if (!r) return std::unexpected(BrokerError(std::move(r.error())));
  return std::move(*r);
}

// A signed GET and its reply's "data" array.
std::expected<JsonArray, OkxError> signed_get(OkxClient& client, const ApiCredentials& credentials,
                                              std::string_view path,
                                              std::optional<std::string_view> query) {
  auto body = client.signed_request(HttpMethod::Get, path, query, std::nullopt, credentials);
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_envelope(*body);
}

// The orders of one instrument from a paged list (orders-pending, orders-history): pages of
// kPendingOrdersPageLimit, each after the last order of the one before, until a short page and
// at most kPendingOrdersMaxPages of them (`complete` false when that many were full). `what` names
// the list in the refusal of pages that do not move on.
template <class Read, class Parse>
std::expected<Read, BrokerError> read_order_pages(OkxClient& client,
                                                  const ApiCredentials& credentials,
                                                  std::string_view path, std::string_view inst_id,
                                                  std::string_view what, Parse parse) {
  Read read;
  std::set<std::string, std::less<>> listed;
  std::string after;  // the cursor: the last order listed so far
  for (size_t page = 0; page < kPendingOrdersMaxPages; ++page) {
    std::string query = fmt::format("instType=SPOT&instId={}&limit={}", url_encode(inst_id),
                                    kPendingOrdersPageLimit);
    if (!after.empty()) query += fmt::format("&after={}", url_encode(after));
    auto data = signed_get(client, credentials, path, query);
    if (!data) return std::unexpected(BrokerError(std::move(data.error())));
    auto orders = parse(*data, inst_id);
    if (!orders) return std::unexpected(BrokerError(std::move(orders.error())));
    for (auto& order : *orders) {
      // Every page lists orders older than the one before: an order listed again means the pages
      // do not move on, and what follows cannot be told.
      if (!listed.insert(order.ord_id).second)
        return std::unexpected(BrokerError::format(fmt::format(
            "{} {}의 다음 쪽이 앞으로 가지 않음 (after={})", inst_id, what, utf8_lossy(after))));
      read.orders.push_back(std::move(order));
    }
    if (data->size() < kPendingOrdersPageLimit) return read;
    after = read.orders.back().ord_id;
  }
  read.complete = false;
  return read;
}

// The reply to the state query of one order, named by `id_key` ("ordId" or "clOrdId").
std::expected<JsonArray, BrokerError> order_reply(OkxClient& client,
                                                  const ApiCredentials& credentials,
                                                  std::string_view inst_id, std::string_view id_key,
                                                  std::string_view id) {
  const std::string query =
      fmt::format("instId={}&{}={}", url_encode(inst_id), id_key, url_encode(id));
  auto data = signed_get(client, credentials, kOrderPath, query);
  if (!data) return std::unexpected(BrokerError(std::move(data.error())));
  return std::move(*data);
}

// An amount of a balance entry: nullopt when the member is missing or the empty text (it then reads
// as 0); otherwise it must be a text holding a decimal of at least 0. Anything else (a JSON number,
// more digits than a decimal holds, other text, a negative amount) is a format error: read as 0,
// it would make a holding that is on target look empty, and a run would buy it again.
std::expected<std::optional<Decimal>, OkxError> balance_amount(const Json& entry,
                                                               std::string_view ccy,
                                                               std::string_view name) {
  auto it = entry.find(name);
  if (it == entry.end()) return std::optional<Decimal>();
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return std::optional<Decimal>();
  std::optional<Decimal> amount;
  if (it->is_string()) {
    if (auto parsed = parse_decimal(it->get_ref<const std::string&>())) amount = *parsed;
  }
  if (!amount) return std::unexpected(OkxError::format(fmt::format("{} {} 파싱 불가", ccy, name)));
  if (amount->is_negative())
    return std::unexpected(OkxError::format(fmt::format("{} {} 음수", ccy, name)));
  return amount;
}

}  // namespace

// --- Balance lookups ---

Decimal Balance::available(std::string_view ccy) const {
  auto it = available_amounts.find(ccy);
  return it == available_amounts.end() ? Decimal() : it->second;
}

Decimal Balance::holding(std::string_view ccy) const {
  auto it = holding_amounts.find(ccy);
  return it == holding_amounts.end() ? Decimal() : it->second;
}

Decimal Balance::frozen(std::string_view ccy) const {
  auto held = holding(ccy).sub(available(ccy));
  return held ? *held : Decimal();
}

std::optional<Decimal> Balance::usd_value(std::string_view ccy) const {
  auto it = usd_values.find(ccy);
  return it == usd_values.end() ? std::nullopt : it->second;
}

// --- Reply readers ---

std::expected<std::optional<Instrument>, OkxError> parse_instrument(const JsonArray& data,
                                                                    std::string_view inst_id) {
  if (data.empty()) return std::optional<Instrument>();
  const Json& entry = data.front();
  auto id = string_field(entry, "instId");
  if (!id) return std::unexpected(std::move(id.error()));
  // Trading rules of another instrument must never be used for this one.
  if (*id != inst_id)
    return std::unexpected(
        OkxError::format(fmt::format("instId 불일치 (요청 {}, 응답 {})", inst_id, *id)));
  auto lot = decimal_field(entry, "lotSz");
  if (!lot) return std::unexpected(std::move(lot.error()));
  auto min = decimal_field(entry, "minSz");
  if (!min) return std::unexpected(std::move(min.error()));
  return Instrument{
      .inst_id = std::move(*id),
      .lot_sz = *lot,
      .min_sz = *min,
      .stock_token = string_member_or_empty(entry, "instCategory") == "3",
      .usdt_quoted = string_member_or_empty(entry, "quoteCcy") == "USDT",
      .live = string_member_or_empty(entry, "state") == "live",
  };
}

std::expected<Decimal, BrokerError> book_level_price(const Json& entry, std::string_view inst_id,
                                                     std::string_view side) {
  auto missing = [&] {
    return std::unexpected(BrokerError::format(fmt::format("{} {} 호가 없음", inst_id, side)));
  };
  if (!entry.is_object()) return missing();
  auto levels = entry.find(side);
  if (levels == entry.end() || !levels->is_array() || levels->empty()) return missing();
  const Json& best = levels->front();
  if (!best.is_array() || best.empty() || !best.front().is_string()) return missing();
  auto price = parse_decimal(best.front().get_ref<const std::string&>());
  if (!price || !(*price > Decimal())) return missing();
  return *price;
}

std::expected<Balance, OkxError> parse_balance(const JsonArray& data) {
  if (data.empty()) return std::unexpected(OkxError::format("balance data 비어 있음"));
  const Json& account = data.front();
  if (!account.is_object()) return std::unexpected(OkxError::format("balance data 형식 오류"));
  Balance balance;
  balance.total_eq = optional_decimal_field(account, "totalEq");
  auto details = account.find("details");
  if (details == account.end() || !details->is_array()) return balance;
  for (const Json& entry : *details) {
    auto ccy = string_field(entry, "ccy");
    if (!ccy) return std::unexpected(std::move(ccy.error()));
    auto avail = balance_amount(entry, *ccy, "availEq");
    if (!avail) return std::unexpected(std::move(avail.error()));
    if (!*avail) {
      avail = balance_amount(entry, *ccy, "availBal");
      if (!avail) return std::unexpected(std::move(avail.error()));
    }
    auto frozen_amount = balance_amount(entry, *ccy, "frozenBal");
    if (!frozen_amount) return std::unexpected(std::move(frozen_amount.error()));
    const Decimal available = avail->value_or(Decimal());
    const Decimal frozen = frozen_amount->value_or(Decimal());
    // More frozen than the balance holds: the reply contradicts itself.
    if (auto cash = optional_decimal_field(entry, "cashBal"); cash && frozen > *cash)
      return std::unexpected(
          OkxError::format(fmt::format("{} frozenBal {}이(가) 잔고 cashBal {}보다 큼", *ccy,
                                       decimal_text(frozen), decimal_text(*cash))));
    auto holding = available.add(frozen);
    if (!holding)
      return std::unexpected(OkxError::format(fmt::format("{} 보유 수량 범위 초과", *ccy)));
    balance.available_amounts.insert_or_assign(*ccy, available);
    balance.holding_amounts.insert_or_assign(*ccy, *holding);
    balance.usd_values.insert_or_assign(*ccy, optional_decimal_field(entry, "eqUsd"));
  }
  return balance;
}

std::expected<AccountConfig, OkxError> parse_account_config(const JsonArray& data) {
  if (data.empty()) return std::unexpected(OkxError::format("account/config data 비어 있음"));
  const Json& entry = data.front();
  auto account_id = string_field(entry, "acctId");
  if (!account_id) {
    auto uid = string_field(entry, "uid");
    if (!uid) return std::unexpected(std::move(account_id.error()));
    account_id = std::move(uid);
  }
  auto type = string_field(entry, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  auto perm = string_field(entry, "perm");
  if (!perm) return std::unexpected(std::move(perm.error()));
  std::vector<std::string> perms;
  std::string_view rest = *perm;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) perms.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (perms.empty()) return std::unexpected(OkxError::format("perm 비어 있음"));
  return AccountConfig{std::move(*account_id), std::move(*type), std::move(perms)};
}

std::expected<OrderState, BrokerError> parse_order_state(const JsonArray& data) {
  if (data.empty()) return std::unexpected(BrokerError::fill_readback("order data 비어 있음"));
  auto state = string_field(data.front(), "state");
  if (!state) return std::unexpected(BrokerError(std::move(state.error())));
  if (*state == "filled") return OrderState::Filled;
  if (*state == "live" || *state == "partially_filled") return OrderState::Pending;
  if (*state == "canceled" || *state == "mmp_canceled") return OrderState::Canceled;
  return std::unexpected(
      BrokerError::fill_readback(fmt::format("알 수 없는 주문 상태: {}", *state)));
}

std::expected<std::vector<PendingOrder>, OkxError> parse_pending_orders(const JsonArray& data,
                                                                        std::string_view inst_id) {
  std::vector<PendingOrder> out;
  for (const Json& entry : data) {
    if (!entry.is_object()) return std::unexpected(OkxError::format("미체결 주문 항목 형식 오류"));
    const std::string inst_type = string_member_or_empty(entry, "instType");
    if (entry.contains("instType") && inst_type != "SPOT")
      return std::unexpected(OkxError::format(
          fmt::format("미체결 주문 목록에 현물 외 상품: {}", utf8_lossy(inst_type))));
    auto id = string_field(entry, "instId");
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id != inst_id)
      return std::unexpected(OkxError::format(fmt::format(
          "미체결 주문 목록에 요청하지 않은 상품: {} (요청 {})", utf8_lossy(*id), inst_id)));
    auto ord_id = string_field(entry, "ordId");
    if (!ord_id) return std::unexpected(std::move(ord_id.error()));
    out.push_back(
        PendingOrder{std::move(*id), std::move(*ord_id), string_member_or_empty(entry, "clOrdId")});
  }
  return out;
}

std::expected<std::vector<HistoryOrder>, OkxError> parse_order_history(const JsonArray& data,
                                                                       std::string_view inst_id) {
  auto listed = parse_pending_orders(data, inst_id);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<HistoryOrder> out;
  for (size_t i = 0; i < data.size(); ++i) {
    const Json& entry = data[i];
    auto filled = optional_decimal_field(entry, "accFillSz");
    if (entry.contains("accFillSz") && !filled)
      return std::unexpected(OkxError::format("주문 내역의 accFillSz 형식 오류"));
    out.push_back(HistoryOrder{std::move((*listed)[i].ord_id), std::move((*listed)[i].cl_ord_id),
                               string_member_or_empty(entry, "side"),
                               filled ? *filled : Decimal()});
  }
  return out;
}

bool order_shows_fill(const JsonArray& data) {
  if (data.empty() || !data.front().is_object()) return false;
  const Json& entry = data.front();
  const std::string state = string_member_or_empty(entry, "state");
  if (state == "filled" || state == "partially_filled") return true;
  const auto filled = optional_decimal_field(entry, "accFillSz");
  return filled && *filled > Decimal();
}

OkxError missing_order_data_error() { return OkxError::format("주문 응답 data 없음"); }

// --- Queries ---
// Identifiers are percent-encoded where they enter a query; the ids of supported symbols and the
// exchange's numeric order ids pass unchanged.

std::expected<std::optional<Instrument>, BrokerError> OkxClient::instrument(
    std::string_view inst_id) {
  auto data =
      public_get(fmt::format("{}?instType=SPOT&instId={}", kInstrumentsPath, url_encode(inst_id)));
  if (!data) {
    const auto* api = data.error().get<OkxError::Api>();
    if (api != nullptr && api->code == kNotListedCode) return std::optional<Instrument>();
    return std::unexpected(BrokerError(std::move(data.error())));
  }
  return as_broker(parse_instrument(*data, inst_id));
}

std::expected<Quote, BrokerError> OkxClient::best_quotes(std::string_view inst_id) {
  auto data = public_get(fmt::format("{}?instId={}&sz=1", kBooksPath, url_encode(inst_id)));
  if (!data) return std::unexpected(BrokerError(std::move(data.error())));
  if (data->empty()) return std::unexpected(BrokerError::format("books data 비어 있음"));
  const Json& entry = data->front();
  auto bid = book_level_price(entry, inst_id, "bids");
  if (!bid) return std::unexpected(std::move(bid.error()));
  auto ask = book_level_price(entry, inst_id, "asks");
  if (!ask) return std::unexpected(std::move(ask.error()));
  return Quote{*bid, *ask};
}

std::expected<Balance, BrokerError> OkxClient::balance(const ApiCredentials& credentials) {
  auto data = signed_get(*this, credentials, kBalancePath, std::nullopt);
  if (!data) return std::unexpected(BrokerError(std::move(data.error())));
  return as_broker(parse_balance(*data));
}

std::expected<AccountConfig, KeyRegistrationError> OkxClient::account_config(
    const ApiCredentials& credentials) {
  auto data = signed_get(*this, credentials, kConfigPath, std::nullopt);
  if (!data) return std::unexpected(KeyRegistrationError(std::move(data.error())));
  auto config = parse_account_config(*data);
  if (!config) return std::unexpected(KeyRegistrationError(std::move(config.error())));
  return std::move(*config);
}

std::expected<PendingOrders, BrokerError> OkxClient::pending_orders(
    const ApiCredentials& credentials, std::string_view inst_id) {
  return read_order_pages<PendingOrders>(*this, credentials, kPendingOrdersPath, inst_id,
                                         "미체결 주문 목록", parse_pending_orders);
}

std::expected<OrderState, BrokerError> OkxClient::order_state(const ApiCredentials& credentials,
                                                              std::string_view inst_id,
                                                              std::string_view ord_id) {
  auto data = order_reply(*this, credentials, inst_id, "ordId", ord_id);
  if (!data) return std::unexpected(std::move(data.error()));
  note_fill(*data, ord_id);
  return parse_order_state(*data);
}

std::expected<OrderState, BrokerError> OkxClient::order_state_by_client_id(
    const ApiCredentials& credentials, std::string_view inst_id, std::string_view cl_ord_id) {
  auto data = order_reply(*this, credentials, inst_id, "clOrdId", cl_ord_id);
  if (!data) return std::unexpected(std::move(data.error()));
  note_fill(*data, cl_ord_id);
  return parse_order_state(*data);
}

void OkxClient::note_fill(const JsonArray& data, std::string_view asked_id) {
  if (!data.empty() && data.front().is_object()) {
    const Json& entry = data.front();
    auto note = [&](std::map<std::string, Decimal, std::less<>>& amounts, const Decimal& amount) {
      amounts.insert_or_assign(std::string(asked_id), amount);
      for (const char* name : {"ordId", "clOrdId"}) {
        std::string id = string_member_or_empty(entry, name);
        if (!id.empty()) amounts.insert_or_assign(std::move(id), amount);
      }
    };
    if (const auto filled = optional_decimal_field(entry, "accFillSz"))
      note(fill_amounts_, *filled);
    // A buy's fee is taken of the coin it brings in; what the run holds of it is the fill less
    // the fee.
    if (const auto fee = optional_decimal_field(entry, "fee")) {
      const std::string inst_id = string_member_or_empty(entry, "instId");
      const std::string fee_ccy = string_member_or_empty(entry, "feeCcy");
      const bool in_coin = !fee_ccy.empty() && inst_id.starts_with(fee_ccy + "-");
      note(coin_fees_, in_coin ? *fee : Decimal());
    }
  }
  if (!order_shows_fill(data)) return;
  fills_seen_.emplace(asked_id);
  for (const char* name : {"ordId", "clOrdId"}) {
    std::string id = string_member_or_empty(data.front(), name);
    if (!id.empty()) fills_seen_.insert(std::move(id));
  }
}

bool OkxClient::fill_seen(std::string_view id) const { return fills_seen_.contains(id); }

std::optional<Decimal> OkxClient::coin_fee(std::string_view id) const {
  const auto it = coin_fees_.find(id);
  if (it == coin_fees_.end()) return std::nullopt;
  return it->second;
}

std::optional<Decimal> OkxClient::fill_amount(std::string_view id) const {
  const auto it = fill_amounts_.find(id);
  if (it == fill_amounts_.end()) return std::nullopt;
  return it->second;
}

std::expected<OrderHistory, BrokerError> OkxClient::order_history(const ApiCredentials& credentials,
                                                                  std::string_view inst_id) {
  return read_order_pages<OrderHistory>(*this, credentials, kOrderHistoryPath, inst_id, "주문 내역",
                                        parse_order_history);
}

}  // namespace morvik::brokers::okx
