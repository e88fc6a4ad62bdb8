#include "testing/fake_exchange.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/crypto.h"
#include "base/time.h"
#include "base/utf8.h"
#include "testing/connection_faults.h"

namespace morvik::test {
namespace {

bool is_millis_z_timestamp(std::string_view ts) {
  return ts.size() == 24 && ts[19] == '.' && ts.back() == 'Z' && parse_rfc3339(ts).has_value();
}

std::string reply_text(std::string_view code, std::string_view msg, const Json& data) {
  OrderedJson body;
  body["code"] = code;
  body["data"] = data;
  body["msg"] = msg;
  return body.dump();
}

FakeReply unauthorized(std::string_view code, std::string_view msg) {
  return {401, reply_text(code, msg, Json::array())};
}

// --- Order intake ---

constexpr std::string_view kQuote = "USDT";

std::string member_text(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Decimal member_decimal(const Json& object, const char* name) {
  return parse_decimal(member_text(object, name)).value_or(Decimal());
}

// Best price of one side of the instrument's book.
std::optional<Decimal> book_price(const FakeAccount& a, const std::string& inst_id,
                                  const char* side) {
  auto it = a.books.find(inst_id);
  if (it == a.books.end()) return std::nullopt;
  const Json& book = it->second;
  if (!book.contains(side) || !book[side].is_array() || book[side].empty()) return std::nullopt;
  const Json& best = book[side][0];
  if (!best.is_array() || best.empty() || !best[0].is_string()) return std::nullopt;
  auto price = parse_decimal(best[0].get<std::string>());
  if (!price || !(*price > Decimal())) return std::nullopt;
  return price;
}

Decimal available_of(const FakeAccount& a, const std::string& ccy) {
  auto it = a.balances.find(ccy);
  if (it == a.balances.end()) return {};
  const std::string avail = member_text(it->second, "availBal");
  return parse_decimal(avail.empty() ? member_text(it->second, "availEq") : avail)
      .value_or(Decimal());
}

Decimal frozen_of(const FakeAccount& a, const std::string& ccy) {
  auto it = a.balances.find(ccy);
  return it == a.balances.end() ? Decimal() : member_decimal(it->second, "frozenBal");
}

// Writes the amounts of a currency back, with its USD value: USDT at par, a token at its bid.
void put_amounts(FakeAccount& a, const std::string& ccy, const Decimal& avail,
                 const Decimal& frozen) {
  Json& entry = a.balances[ccy];
  if (!entry.is_object()) entry = Json{{"ccy", ccy}};
  entry["availBal"] = decimal_text(avail);
  entry["availEq"] = decimal_text(avail);
  entry["frozenBal"] = decimal_text(frozen);
  const Decimal holding = avail.add(frozen).value_or(Decimal());
  entry["cashBal"] = decimal_text(holding);
  if (ccy == kQuote) {
    entry["eqUsd"] = decimal_text(holding);
  } else if (auto bid = book_price(a, ccy + "-" + std::string(kQuote), "bids")) {
    entry["eqUsd"] = decimal_text(holding.mul(*bid).value_or(Decimal()));
  }
}

// The account's equity in USD as the exchange reports it: the sum of the details' eqUsd; an
// entry without a readable eqUsd is not valued.
std::string valued_total(const FakeAccount& a) {
  Decimal sum;
  for (const auto& [ccy, entry] : a.balances) {
    if (auto v = parse_decimal(member_text(entry, "eqUsd"))) sum = sum.add(*v).value_or(sum);
  }
  return decimal_text(sum);
}

void move_amount(FakeAccount& a, const std::string& ccy, const Decimal& avail_delta,
                 const Decimal& frozen_delta) {
  put_amounts(a, ccy, available_of(a, ccy).add(avail_delta).value_or(Decimal()),
              frozen_of(a, ccy).add(frozen_delta).value_or(Decimal()));
}

std::string base_ccy_of(const FakeAccount& a, const std::string& inst_id) {
  auto it = a.instruments.find(inst_id);
  std::string base = it == a.instruments.end() ? std::string() : member_text(it->second, "baseCcy");
  return base.empty() ? inst_id.substr(0, inst_id.find('-')) : base;
}

// Fills a taken order at the book's price now: sells at the bid, buys at the ask.
void fill_order(FakeAccount& a, FakeOrder& order) {
  Json& view = a.orders[order.ord_id];
  const bool buy = order.side == "buy";
  const std::string base = base_ccy_of(a, order.inst_id);
  const std::string quote(kQuote);
  const bool was_frozen = order.reserved > Decimal();
  Decimal price = book_price(a, order.inst_id, buy ? "asks" : "bids").value_or(Decimal());
  // A buy that waited spends no more than the exchange froze for it when it was taken: the book
  // may have risen since, but the exchange never takes more than an order holds (the account's
  // available balance never goes below zero).
  if (buy && was_frozen && order.base_sz > Decimal()) {
    if (auto held = order.reserved.div(order.base_sz); held && *held < price) price = *held;
  }
  const Decimal value = order.base_sz.mul(price).value_or(Decimal());
  // What the fill brings in, less the fee taken from it.
  auto net_of_fee = [&a](const Decimal& amount) {
    return amount.sub(amount.mul(a.fee_rate).value_or(Decimal())).value_or(amount);
  };
  if (buy) {
    move_amount(a, base, net_of_fee(order.base_sz), Decimal());
    if (was_frozen) {
      move_amount(a, quote, order.reserved.sub(value).value_or(Decimal()),
                  order.reserved.negated());
    } else {
      move_amount(a, quote, value.negated(), Decimal());
    }
  } else {
    if (was_frozen) {
      move_amount(a, base, Decimal(), order.reserved.negated());
    } else {
      move_amount(a, base, order.base_sz.negated(), Decimal());
    }
    move_amount(a, quote, net_of_fee(value), Decimal());
  }
  order.reserved = Decimal();
  view["state"] = "filled";
  view["accFillSz"] = decimal_text(order.base_sz);
  view["fillSz"] = decimal_text(order.base_sz);
  view["avgPx"] = decimal_text(price);
  view["fillPx"] = decimal_text(price);
  // The fee as the exchange shows it: negative, in what the fill brought in.
  const Decimal fee = (buy ? order.base_sz : value).mul(a.fee_rate).value_or(Decimal());
  view["fee"] = decimal_text(fee.negated());
  view["feeCcy"] = buy ? base : quote;
}

bool valid_client_order_id(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

FakeReply order_refused(const std::string& cl_ord_id, std::string_view s_code,
                        std::string_view s_msg) {
  return okx_reply("1", "All operations failed",
                   Json::array({Json{{"clOrdId", cl_ord_id},
                                     {"ordId", ""},
                                     {"sCode", s_code},
                                     {"sMsg", s_msg},
                                     {"tag", ""},
                                     {"ts", "1700000000000"}}}));
}

FakeReply bad_request(std::string_view code, std::string_view msg) {
  return {400, reply_text(code, msg, Json::array())};
}

// POST /api/v5/trade/order: checks the body like the exchange, takes the order and runs its
// instrument's fill script.
FakeReply take_order(const RecordedRequest& r, FakeAccount& a) {
  auto parsed = parse_json(r.body);
  if (!parsed || !parsed->is_object()) return bad_request("50002", "Json data format error");
  const Json& body = *parsed;
  for (const char* name : {"instId", "tdMode", "side", "ordType", "sz"})
    if (member_text(body, name).empty())
      return bad_request("50014", fmt::format("Parameter {} can not be empty.", name));
  const std::string cl_ord_id = member_text(body, "clOrdId");
  const std::string inst_id = member_text(body, "instId");
  const std::string side = member_text(body, "side");
  const std::string tgt_ccy = member_text(body, "tgtCcy");
  auto param_error = [&](const char* name) {
    return order_refused(cl_ord_id, "51000", fmt::format("Parameter {} error", name));
  };
  if (body.contains("clOrdId") && !valid_client_order_id(cl_ord_id)) return param_error("clOrdId");
  if (member_text(body, "tdMode") != "cash") return param_error("tdMode");
  if (member_text(body, "ordType") != "market") return param_error("ordType");
  if (side != "buy" && side != "sell") return param_error("side");
  if (body.contains("tgtCcy") && tgt_ccy != "base_ccy" && tgt_ccy != "quote_ccy")
    return param_error("tgtCcy");
  // Like the exchange, a client order id may not repeat one of an order still open.
  if (auto known = a.client_ids.find(cl_ord_id);
      known != a.client_ids.end() && a.orders[known->second].value("state", "") == "live")
    return order_refused(cl_ord_id, "51016", "Duplicated clOrdId");

  auto inst = a.instruments.find(inst_id);
  if (inst == a.instruments.end())
    return order_refused(cl_ord_id, "51001", "Instrument ID does not exist");
  if (member_text(inst->second, "state") != "live")
    return order_refused(cl_ord_id, "51001", "Instrument is not live");
  const Decimal lot = member_decimal(inst->second, "lotSz");
  const Decimal min = member_decimal(inst->second, "minSz");
  auto sz = parse_decimal(member_text(body, "sz"));
  if (!sz || !(*sz > Decimal())) return param_error("sz");
  const bool buy = side == "buy";
  const auto price = book_price(a, inst_id, buy ? "asks" : "bids");
  if (!price) return order_refused(cl_ord_id, "51001", "No order book for the instrument");

  // A market buy counts its size in USDT unless tgtCcy says base_ccy.
  Decimal base_sz = *sz;
  if (buy && tgt_ccy != "base_ccy") {
    base_sz = sz->div(*price).value_or(Decimal()).floor_to_step(lot);
  } else if (lot > Decimal() && sz->floor_to_step(lot) != *sz) {
    return order_refused(cl_ord_id, "51121", "Order quantity must be a multiple of the lot size");
  }
  if (base_sz < min || !(base_sz > Decimal()))
    return order_refused(cl_ord_id, "51020",
                         "Order quantity should be greater than the minimum order quantity");

  const std::string base = base_ccy_of(a, inst_id);
  const std::string quote(kQuote);
  const Decimal cost = base_sz.mul(*price).value_or(Decimal());
  if (buy ? available_of(a, quote) < cost : available_of(a, base) < base_sz)
    return order_refused(
        cl_ord_id, "51008",
        fmt::format("Order failed. Insufficient {} balance in account", buy ? quote : base));

  FakeOrder order;
  order.ord_id = std::to_string(a.next_ord_id++);
  order.cl_ord_id = cl_ord_id;
  order.inst_id = inst_id;
  order.side = side;
  order.base_sz = base_sz;
  auto script = a.fill_scripts.find(inst_id);
  order.script = script == a.fill_scripts.end() ? FillScript::at_once() : script->second;
  a.orders[order.ord_id] = Json{{"ordId", order.ord_id},
                                {"clOrdId", cl_ord_id},
                                {"instId", inst_id},
                                {"side", side},
                                {"sz", decimal_text(*sz)},
                                {"ordType", "market"},
                                {"tdMode", "cash"},
                                {"tgtCcy", tgt_ccy},
                                {"state", "live"},
                                {"accFillSz", "0"},
                                {"avgPx", ""},
                                {"cTime", "1700000000000"}};
  switch (order.script.kind) {
    case FillScript::Kind::AtOnce:
      fill_order(a, order);
      break;
    case FillScript::Kind::Canceled:
      a.orders[order.ord_id]["state"] = "canceled";
      break;
    case FillScript::Kind::PartThenCanceled: {
      FakeOrder filled = order;
      filled.base_sz = std::min(order.script.part, base_sz);
      fill_order(a, filled);
      a.orders[order.ord_id]["state"] = "canceled";
      break;
    }
    case FillScript::Kind::AfterPolls:
    case FillScript::Kind::StaysLive:
      order.reserved = buy ? cost : base_sz;
      move_amount(a, buy ? quote : base, order.reserved.negated(), order.reserved);
      break;
  }
  if (!cl_ord_id.empty()) a.client_ids[cl_ord_id] = order.ord_id;
  a.taken_order.push_back(order.ord_id);
  const std::string ord_id = order.ord_id;
  a.taken.emplace(ord_id, std::move(order));
  return okx_data(Json::array({Json{{"clOrdId", cl_ord_id},
                                    {"ordId", ord_id},
                                    {"sCode", "0"},
                                    {"sMsg", "Order placed"},
                                    {"tag", ""},
                                    {"ts", "1700000000000"}}}));
}

// GET /api/v5/trade/order by ordId, or by clOrdId when no ordId is given. A taken order's poll
// count advances its fill script.
FakeReply order_query(const RecordedRequest& r, FakeAccount& a) {
  std::string ord_id = r.param("ordId");
  if (ord_id.empty()) {
    const std::string cl_ord_id = r.param("clOrdId");
    if (cl_ord_id.empty())
      return bad_request("50015", "Either parameter ordId or clOrdId is required.");
    auto known = a.client_ids.find(cl_ord_id);
    if (known != a.client_ids.end()) ord_id = known->second;
  }
  auto it = a.orders.find(ord_id);
  if (it == a.orders.end() || it->second.value("instId", "") != r.param("instId"))
    return okx_reply("51603", "Order does not exist", Json::array());
  if (auto taken = a.taken.find(ord_id);
      taken != a.taken.end() && taken->second.script.kind == FillScript::Kind::AfterPolls &&
      it->second.value("state", "") == "live") {
    if (taken->second.polls_seen++ >= taken->second.script.polls) fill_order(a, taken->second);
  }
  return okx_data(Json::array({it->second}));
}

// --- Open orders (orders-pending) ---

// Order ids grow with time: compared as numbers, so that "8" is older than "10".
bool older_order_id(const std::string& x, const std::string& y) {
  return x.size() != y.size() ? x.size() < y.size() : x < y;
}

// An order cancelled with nothing filled: the exchange keeps it only for a while.
bool cancelled_unfilled(const Json& view) {
  const std::string state = member_text(view, "state");
  if (state != "canceled" && state != "mmp_canceled") return false;
  const Decimal filled = member_decimal(view, "accFillSz");
  return !(filled > Decimal());
}

// GET /api/v5/trade/orders-pending: the account's open orders of the type asked for (only SPOT
// here), of one instrument when "instId" is given, newest first, one page of "limit" orders (1 to
// 100; 100 when not given) older than the order "after" names when it is given. An order set by
// hand is listed while its state is "live" or "partially_filled".
FakeReply pending_orders(const RecordedRequest& r, FakeAccount& a) {
  if (r.param("instType") != "SPOT")
    return okx_reply("51000", "Parameter instType error", Json::array());
  size_t limit = 100;
  if (const std::string text = r.param("limit"); !text.empty()) {
    const bool digits = text.size() <= 3 && std::all_of(text.begin(), text.end(), [](char c) {
                          return std::isdigit(static_cast<unsigned char>(c));
                        });
    limit = digits ? std::stoul(text) : 0;
    if (limit < 1 || limit > 100) return okx_reply("51000", "Parameter limit error", Json::array());
  }
  const std::string after = r.param("after");
  std::vector<const Json*> open;
  for (const auto& [ord_id, view] : a.orders) {
    const std::string state = member_text(view, "state");
    if (state != "live" && state != "partially_filled") continue;
    if (!r.param("instId").empty() && member_text(view, "instId") != r.param("instId")) continue;
    if (!after.empty() && !older_order_id(member_text(view, "ordId"), after)) continue;
    open.push_back(&view);
  }
  std::sort(open.begin(), open.end(), [](const Json* x, const Json* y) {
    return older_order_id(member_text(*y, "ordId"), member_text(*x, "ordId"));
  });
  Json data = Json::array();
  for (const Json* view : open) {
    if (data.size() == limit) break;
    Json entry = *view;
    entry["instType"] = "SPOT";
    data.push_back(std::move(entry));
  }
  return okx_data(data);
}

// GET /api/v5/trade/orders-history: the account's finished orders (filled or canceled) of the
// type asked for, of one instrument when "instId" is given, newest first, in pages of "limit"
// (100) orders older than "after", as orders-pending pages its open ones.
FakeReply order_history(const RecordedRequest& r, FakeAccount& a) {
  if (r.param("instType") != "SPOT")
    return okx_reply("51000", "Parameter instType error", Json::array());
  const std::string after = r.param("after");
  std::vector<const Json*> done;
  for (const auto& [ord_id, view] : a.orders) {
    const std::string state = member_text(view, "state");
    if (state == "live" || state == "partially_filled") continue;
    if (a.past_history.contains(ord_id)) continue;
    if (!r.param("instId").empty() && member_text(view, "instId") != r.param("instId")) continue;
    if (!after.empty() && !older_order_id(member_text(view, "ordId"), after)) continue;
    done.push_back(&view);
  }
  std::sort(done.begin(), done.end(), [](const Json* x, const Json* y) {
    return older_order_id(member_text(*y, "ordId"), member_text(*x, "ordId"));
  });
  Json data = Json::array();
  for (const Json* view : done) {
    if (data.size() == 100) break;
    Json entry = *view;
    entry["instType"] = "SPOT";
    data.push_back(std::move(entry));
  }
  return okx_data(data);
}

SteadyTimeClock& default_rate_clock() {
  static SystemSteadyTimeClock clock;
  return clock;
}

FakeReply too_many_requests() { return {429, R"({"msg":"Too Many Requests","code":"50011"})"}; }

}  // namespace

FakeReply okx_reply(std::string_view code, std::string_view msg, const Json& data) {
  return {200, reply_text(code, msg, data)};
}

FakeReply okx_data(const Json& data) { return okx_reply("0", "", data); }

Fault Fault::non_json() {
  return respond(200, "<html><body><h1>502 Bad Gateway</h1></body></html>");
}

Fault Fault::ip_not_allowed() {
  return respond(
      401,
      R"({"msg":"Your IP 203.0.113.7 is not included in your API key's IP whitelist.","code":"50110"})");
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

std::string RecordedRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string body_member(const RecordedRequest& r, const char* name) {
  auto body = parse_json(r.body);
  return body ? member_text(*body, name) : std::string();
}

FakeExchange::FakeExchange(FakeCredentials credentials)
    : credentials_(std::move(credentials)), rate_clock_(&default_rate_clock()) {
  // A client that gave up (time-out) leaves the fake writing to a closed socket.
  ignore_broken_pipes();
  account_.config = Json{{"acctId", "fake-acct-1"},   {"uid", "fake-uid-1"}, {"type", "1"},
                         {"perm", "read_only,trade"}, {"label", "fake"},     {"ip", ""}};
  install_routes();
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  server_.http().Get(".*", handler);
  server_.http().Post(".*", handler);
  server_.start("fake exchange");
}

FakeExchange::~FakeExchange() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.stop();
}

std::string FakeExchange::base_url() const { return server_.url(); }

// --- Routes ---

void FakeExchange::install_routes() {
  add_route("GET", "/api/v5/public/instruments", false,
            [](const RecordedRequest& r, FakeAccount& a) {
              if (r.param("instType") != "SPOT")
                return okx_reply("51000", "Parameter instType error", Json::array());
              const std::string id = r.param("instId");
              Json data = Json::array();
              if (id.empty()) {
                for (const auto& [k, v] : a.instruments) data.push_back(v);
                return okx_data(data);
              }
              auto it = a.instruments.find(id);
              if (it == a.instruments.end())
                return okx_reply("51001", "Instrument ID does not exist", Json::array());
              data.push_back(it->second);
              return okx_data(data);
            });
  add_route("GET", "/api/v5/market/books", false, [](const RecordedRequest& r, FakeAccount& a) {
    auto it = a.books.find(r.param("instId"));
    if (it == a.books.end())
      return okx_reply("51001", "Instrument ID does not exist", Json::array());
    return okx_data(Json::array({it->second}));
  });
  add_route("GET", "/api/v5/account/balance", true, [](const RecordedRequest&, FakeAccount& a) {
    Json account{{"details", Json::array()}, {"uTime", "1700000000000"}};
    if (!a.omit_total_eq) account["totalEq"] = a.total_eq ? *a.total_eq : valued_total(a);
    for (const auto& [ccy, entry] : a.balances) account["details"].push_back(entry);
    return okx_data(Json::array({account}));
  });
  add_route("GET", "/api/v5/account/config", true, [](const RecordedRequest&, FakeAccount& a) {
    return okx_data(Json::array({a.config}));
  });
  add_route("GET", "/api/v5/trade/order", true, order_query);
  add_route("POST", "/api/v5/trade/order", true, take_order);
  add_route("GET", "/api/v5/trade/orders-pending", true, pending_orders);
  add_route("GET", "/api/v5/trade/orders-history", true, order_history);
}

void FakeExchange::add_route(const std::string& method, const std::string& path, bool is_private,
                             Handler handler) {
  std::lock_guard lock(mu_);
  routes_[method + " " + path] = Route{is_private, std::move(handler)};
}

std::optional<FakeReply> FakeExchange::check_signature(const RecordedRequest& r) const {
  const auto key = r.header("OK-ACCESS-KEY");
  const auto sign = r.header("OK-ACCESS-SIGN");
  const auto ts = r.header("OK-ACCESS-TIMESTAMP");
  const auto pass = r.header("OK-ACCESS-PASSPHRASE");
  if (!key || key->empty())
    return unauthorized("50103", "Request header OK-ACCESS-KEY cannot be empty.");
  if (!pass || pass->empty())
    return unauthorized("50104", "Request header OK-ACCESS-PASSPHRASE cannot be empty.");
  if (!ts || ts->empty())
    return unauthorized("50106", "Request header OK-ACCESS-TIMESTAMP cannot be empty.");
  if (!sign || sign->empty()) return unauthorized("50113", "Invalid Sign");
  if (*key != credentials_.api_key) return unauthorized("50111", "Invalid OK-ACCESS-KEY");
  if (!is_millis_z_timestamp(*ts)) return unauthorized("50112", "Invalid OK-ACCESS-TIMESTAMP");
  if (*pass != credentials_.passphrase)
    return unauthorized("50105", "OK-ACCESS-PASSPHRASE incorrect");
  const std::string prehash = *ts + r.method + r.target + r.body;
  if (*sign != base64_standard(hmac_sha256(credentials_.secret, prehash)))
    return unauthorized("50113", "Invalid Sign");
  return std::nullopt;
}

std::optional<Fault> FakeExchange::take_fault(const std::string& method, const std::string& path) {
  if (!next_faults_.empty()) {
    Fault f = std::move(next_faults_.front());
    next_faults_.pop_front();
    return f;
  }
  auto it = path_faults_.find(method + " " + path);
  if (it == path_faults_.end()) it = path_faults_.find(path);
  if (it == path_faults_.end()) return std::nullopt;
  Fault f = it->second.fault;
  if (it->second.remaining > 0 && --it->second.remaining == 0) path_faults_.erase(it);
  return f;
}

std::pair<FakeReply, std::optional<Fault>> FakeExchange::dispatch(RecordedRequest r) {
  r.signature_ok = !check_signature(r).has_value();
  FakeReply reply;
  std::lock_guard lock(mu_);
  r.seq = ++next_seq_;
  if (rate_limits_on_ && !rate_limits_.admit(r, rate_clock_->now())) {
    r.rate_limited = true;
    ++rate_limited_;
    log_.push_back(std::move(r));
    return {too_many_requests(), std::nullopt};
  }
  log_.push_back(r);
  std::optional<Fault> fault = take_fault(r.method, r.path);
  if (fault && fault->kind == Fault::Kind::Reply) {
    reply = fault->reply;
  } else if (auto route = routes_.find(r.method + " " + r.path); route == routes_.end()) {
    reply = {404, R"({"msg":"Not Found","code":"404"})"};
  } else if (auto refused = route->second.is_private ? check_signature(r) : std::nullopt) {
    reply = *refused;
  } else {
    reply = route->second.handler(r, account_);
  }
  if (fault && fault->kind == Fault::Kind::TakenThenReply) reply = fault->reply;
  return {std::move(reply), std::move(fault)};
}

void FakeExchange::wait_for_delay(const Fault& fault) {
  if (fault.kind != Fault::Kind::Delay) return;
  std::unique_lock lock(mu_);
  stop_cv_.wait_for(lock, fault.delay, [this] { return stopping_; });
}

void FakeExchange::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = req.body;
  r.remote_port = req.remote_port;

  auto [reply, fault] = dispatch(std::move(r));
  if (fault) wait_for_delay(*fault);
  if (fault && fault->kind == Fault::Kind::Drop) {
    close_without_reply(req.local_port, req.remote_port);
    res.status = 500;
    return;
  }
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
}

std::optional<FakeReply> FakeExchange::handle(
    const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  RecordedRequest r;
  r.method = method;
  r.target = target;
  const size_t question = target.find('?');
  r.path = target.substr(0, question);
  if (question != std::string::npos) {
    httplib::Params params;
    httplib::detail::parse_query_text(target.substr(question + 1), params);
    for (const auto& [k, v] : params) r.params.emplace(k, v);
  }
  r.headers = headers;
  r.body = body;

  auto [reply, fault] = dispatch(std::move(r));
  if (fault) wait_for_delay(*fault);
  if (fault && fault->kind == Fault::Kind::Drop) return std::nullopt;
  return std::move(reply);
}

// --- Account scripting ---

void FakeExchange::add_instrument(const std::string& inst_id, const std::string& lot_sz,
                                  const std::string& min_sz, const std::string& state,
                                  const std::string& inst_category, const std::string& quote_ccy) {
  const auto dash = inst_id.find('-');
  set_instrument_json(inst_id, Json{{"instType", "SPOT"},
                                    {"instId", inst_id},
                                    {"baseCcy", inst_id.substr(0, dash)},
                                    {"quoteCcy", quote_ccy},
                                    {"lotSz", lot_sz},
                                    {"minSz", min_sz},
                                    {"tickSz", "0.01"},
                                    {"state", state},
                                    {"instCategory", inst_category}});
}

void FakeExchange::set_instrument_json(const std::string& inst_id, Json entry) {
  std::lock_guard lock(mu_);
  account_.instruments[inst_id] = std::move(entry);
}

void FakeExchange::set_book(const std::string& inst_id, const std::string& bid,
                            const std::string& ask) {
  set_book_json(inst_id, Json{{"asks", Json::array({Json::array({ask, "100", "0", "1"})})},
                              {"bids", Json::array({Json::array({bid, "100", "0", "1"})})},
                              {"ts", "1700000000000"}});
}

void FakeExchange::set_book_json(const std::string& inst_id, Json entry) {
  std::lock_guard lock(mu_);
  account_.books[inst_id] = std::move(entry);
}

void FakeExchange::set_balance(const std::string& ccy, const std::string& avail,
                               const std::string& frozen, std::optional<std::string> eq_usd) {
  Json entry{{"ccy", ccy}, {"availBal", avail}, {"availEq", avail}, {"frozenBal", frozen}};
  if (auto a = parse_decimal(avail), f = parse_decimal(frozen); a && f)
    entry["cashBal"] = decimal_text(a->add(*f).value_or(Decimal()));
  if (eq_usd) entry["eqUsd"] = *eq_usd;
  set_balance_json(ccy, std::move(entry));
}

void FakeExchange::set_balance_json(const std::string& ccy, Json entry) {
  std::lock_guard lock(mu_);
  account_.balances[ccy] = std::move(entry);
}

void FakeExchange::set_total_eq(std::optional<std::string> total_eq) {
  std::lock_guard lock(mu_);
  if (total_eq) account_.omit_total_eq = false;
  account_.total_eq = std::move(total_eq);
}

void FakeExchange::leave_out_total_eq(bool leave_out) {
  std::lock_guard lock(mu_);
  account_.omit_total_eq = leave_out;
}

void FakeExchange::set_account_config(Json config) {
  std::lock_guard lock(mu_);
  account_.config = std::move(config);
}

void FakeExchange::set_order(const std::string& ord_id, const std::string& inst_id,
                             const std::string& state) {
  set_order_json(ord_id, Json{{"ordId", ord_id}, {"instId", inst_id}, {"state", state}});
}

void FakeExchange::set_order_json(const std::string& ord_id, Json entry) {
  std::lock_guard lock(mu_);
  account_.orders[ord_id] = std::move(entry);
}

void FakeExchange::set_fill_script(const std::string& inst_id, FillScript script) {
  std::lock_guard lock(mu_);
  account_.fill_scripts[inst_id] = script;
}

void FakeExchange::set_fee_rate(const std::string& rate) {
  std::lock_guard lock(mu_);
  account_.fee_rate = *Decimal::parse_plain(rate);
}

Decimal FakeExchange::available(const std::string& ccy) const {
  std::lock_guard lock(mu_);
  return available_of(account_, ccy);
}

Decimal FakeExchange::holding(const std::string& ccy) const {
  std::lock_guard lock(mu_);
  return available_of(account_, ccy).add(frozen_of(account_, ccy)).value_or(Decimal());
}

std::vector<FakeOrder> FakeExchange::taken_orders() const {
  std::lock_guard lock(mu_);
  std::vector<FakeOrder> out;
  for (const auto& id : account_.taken_order) out.push_back(account_.taken.at(id));
  return out;
}

// --- Orders of the user's own ---

std::string FakeExchange::place_user_limit_order(const std::string& inst_id,
                                                 const std::string& side, const std::string& sz,
                                                 const std::string& px,
                                                 const std::string& cl_ord_id) {
  std::lock_guard lock(mu_);
  FakeAccount& a = account_;
  FakeOrder order;
  order.ord_id = std::to_string(a.next_ord_id++);
  order.cl_ord_id = cl_ord_id;
  order.inst_id = inst_id;
  order.side = side;
  order.base_sz = *Decimal::parse_plain(sz);
  order.script = FillScript::stays_live();
  const bool buy = side == "buy";
  order.reserved =
      buy ? order.base_sz.mul(*Decimal::parse_plain(px)).value_or(Decimal()) : order.base_sz;
  move_amount(a, buy ? std::string(kQuote) : base_ccy_of(a, inst_id), order.reserved.negated(),
              order.reserved);
  a.orders[order.ord_id] = Json{{"ordId", order.ord_id},
                                {"clOrdId", cl_ord_id},
                                {"instId", inst_id},
                                {"side", side},
                                {"sz", sz},
                                {"px", px},
                                {"ordType", "limit"},
                                {"tdMode", "cash"},
                                {"state", "live"},
                                {"accFillSz", "0"},
                                {"avgPx", ""},
                                {"cTime", "1700000000000"}};
  if (!cl_ord_id.empty()) a.client_ids[cl_ord_id] = order.ord_id;
  const std::string ord_id = order.ord_id;
  a.user_orders.emplace(ord_id, std::move(order));
  return ord_id;
}

void FakeExchange::cancel_user_order(const std::string& ord_id) {
  std::lock_guard lock(mu_);
  FakeAccount& a = account_;
  auto it = a.user_orders.find(ord_id);
  if (it == a.user_orders.end() || a.orders[ord_id].value("state", "") != "live") return;
  const FakeOrder& order = it->second;
  move_amount(a, order.side == "buy" ? std::string(kQuote) : base_ccy_of(a, order.inst_id),
              order.reserved, order.reserved.negated());
  a.orders[ord_id]["state"] = "canceled";
}

// --- Orders that settle later ---

bool FakeExchange::fill_live_order(const std::string& ord_id) {
  std::lock_guard lock(mu_);
  auto it = account_.taken.find(ord_id);
  if (it == account_.taken.end() || account_.orders[ord_id].value("state", "") != "live")
    return false;
  fill_order(account_, it->second);
  return true;
}

bool FakeExchange::cancel_live_order(const std::string& ord_id) {
  std::lock_guard lock(mu_);
  auto it = account_.taken.find(ord_id);
  if (it == account_.taken.end() || account_.orders[ord_id].value("state", "") != "live")
    return false;
  FakeOrder& order = it->second;
  if (order.reserved > Decimal()) {
    move_amount(account_,
                order.side == "buy" ? std::string(kQuote) : base_ccy_of(account_, order.inst_id),
                order.reserved, order.reserved.negated());
    order.reserved = Decimal();
  }
  account_.orders[ord_id]["state"] = "canceled";
  return true;
}

void FakeExchange::move_available(const std::string& ccy, const Decimal& delta) {
  std::lock_guard lock(mu_);
  move_amount(account_, ccy, delta, Decimal());
}

// --- Open orders of others, forgotten orders ---

std::vector<std::string> FakeExchange::add_open_orders(const std::string& inst_id, int count,
                                                       const std::string& cl_ord_id_prefix) {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const std::string ord_id = std::to_string(account_.next_ord_id++);
    const std::string cl_ord_id =
        cl_ord_id_prefix.empty() ? std::string() : cl_ord_id_prefix + std::to_string(i + 1);
    account_.orders[ord_id] = Json{{"ordId", ord_id},    {"clOrdId", cl_ord_id},
                                   {"instId", inst_id},  {"side", "buy"},
                                   {"ordType", "limit"}, {"px", "1"},
                                   {"sz", "1"},          {"state", "live"},
                                   {"accFillSz", "0"},   {"cTime", "1700000000000"}};
    if (!cl_ord_id.empty()) account_.client_ids[cl_ord_id] = ord_id;
    ids.push_back(ord_id);
  }
  return ids;
}

size_t FakeExchange::age_out_of_history() {
  std::lock_guard lock(mu_);
  size_t aged = 0;
  for (const auto& [ord_id, view] : account_.orders) {
    const std::string state = member_text(view, "state");
    if (state == "live" || state == "partially_filled") continue;
    if (account_.past_history.insert(ord_id).second) ++aged;
  }
  return aged;
}

void FakeExchange::add_finished_orders(const std::string& inst_id, int count,
                                       const std::string& cl_ord_id_prefix) {
  for (const std::string& ord_id : add_open_orders(inst_id, count, cl_ord_id_prefix)) {
    std::lock_guard lock(mu_);
    Json& view = account_.orders[ord_id];
    view["state"] = "filled";
    view["accFillSz"] = "1";
  }
}

size_t FakeExchange::forget_cancelled_unfilled_orders() {
  std::lock_guard lock(mu_);
  size_t forgotten = 0;
  for (auto it = account_.orders.begin(); it != account_.orders.end();) {
    if (!cancelled_unfilled(it->second)) {
      ++it;
      continue;
    }
    std::erase_if(account_.client_ids,
                  [&](const auto& entry) { return entry.second == it->first; });
    it = account_.orders.erase(it);
    ++forgotten;
  }
  return forgotten;
}

// --- Request limits ---

void FakeExchange::set_rate_limits(bool on) {
  std::lock_guard lock(mu_);
  rate_limits_on_ = on;
  rate_limits_.clear();
}

void FakeExchange::set_rate_limit_clock(SteadyTimeClock& clock) {
  std::lock_guard lock(mu_);
  rate_clock_ = &clock;
  rate_limits_.clear();
}

size_t FakeExchange::rate_limited_count() const {
  std::lock_guard lock(mu_);
  return rate_limited_;
}

// --- Faults and log ---

void FakeExchange::fail_next(Fault fault, int count) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < count; ++i) next_faults_.push_back(fault);
}

void FakeExchange::fail_path(const std::string& path, Fault fault, int count) {
  std::lock_guard lock(mu_);
  if (count == 0) return;
  path_faults_[path] = PathFault{std::move(fault), count};
}

void FakeExchange::fail_request(const std::string& method, const std::string& path, Fault fault,
                                int count) {
  std::lock_guard lock(mu_);
  if (count == 0) return;
  path_faults_[method + " " + path] = PathFault{std::move(fault), count};
}

void FakeExchange::clear_faults() {
  std::lock_guard lock(mu_);
  next_faults_.clear();
  path_faults_.clear();
}

std::vector<RecordedRequest> FakeExchange::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

size_t FakeExchange::request_count() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

void FakeExchange::clear_requests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// --- Connections ---

void FakeExchange::set_requests_per_connection(size_t count) {
  server_.http().set_keep_alive_max_count(count);
}

}  // namespace morvik::test
