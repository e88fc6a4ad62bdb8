#include "testing/fake_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "base/crypto.h"
#include "base/time.h"

namespace morvik::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

int socket_port(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Closes the server side of one connection without sending anything: the peer reads end of file
// before any byte of a reply. cpp-httplib does not hand the socket to handlers, so it is found by
// its two ports (POSIX only, like the rest of the fakes' socket handling).
void close_without_reply(int local_port, int remote_port) {
  const long max_fd = sysconf(_SC_OPEN_MAX);
  for (int fd = 0; fd < (max_fd > 0 && max_fd < 65536 ? max_fd : 65536); ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (socket_port(local) != local_port) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (socket_port(peer) != remote_port) continue;
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
}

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
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string RecordedRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

FakeExchange::FakeExchange(FakeCredentials credentials) : credentials_(std::move(credentials)) {
  // A client that gave up (time-out) leaves the fake writing to a closed socket.
  std::signal(SIGPIPE, SIG_IGN);
  account_.config = Json{{"acctId", "fake-acct-1"},   {"uid", "fake-uid-1"}, {"type", "1"},
                         {"perm", "read_only,trade"}, {"label", "fake"},     {"ip", ""}};
  install_routes();
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.set_tcp_nodelay(true);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake exchange: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeExchange::~FakeExchange() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeExchange::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
    if (a.total_eq) account["totalEq"] = *a.total_eq;
    for (const auto& [ccy, entry] : a.balances) account["details"].push_back(entry);
    return okx_data(Json::array({account}));
  });
  add_route("GET", "/api/v5/account/config", true, [](const RecordedRequest&, FakeAccount& a) {
    return okx_data(Json::array({a.config}));
  });
  add_route("GET", "/api/v5/trade/order", true, [](const RecordedRequest& r, FakeAccount& a) {
    auto it = a.orders.find(r.param("ordId"));
    if (it == a.orders.end() || it->second.value("instId", "") != r.param("instId"))
      return okx_reply("51603", "Order does not exist", Json::array());
    return okx_data(Json::array({it->second}));
  });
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

std::optional<Fault> FakeExchange::take_fault(const std::string& path) {
  if (!next_faults_.empty()) {
    Fault f = std::move(next_faults_.front());
    next_faults_.pop_front();
    return f;
  }
  auto it = path_faults_.find(path);
  if (it == path_faults_.end()) return std::nullopt;
  Fault f = it->second.fault;
  if (it->second.remaining > 0 && --it->second.remaining == 0) path_faults_.erase(it);
  return f;
}

void FakeExchange::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = req.body;
  r.signature_ok = !check_signature(r).has_value();

  FakeReply reply;
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    r.seq = ++next_seq_;
    log_.push_back(r);
    fault = take_fault(r.path);
    if (fault && fault->kind == Fault::Kind::Reply) {
      reply = fault->reply;
    } else if (auto route = routes_.find(r.method + " " + r.path); route == routes_.end()) {
      reply = {404, R"({"msg":"Not Found","code":"404"})"};
    } else if (auto refused = route->second.is_private ? check_signature(r) : std::nullopt) {
      reply = *refused;
    } else {
      reply = route->second.handler(r, account_);
    }
  }

  if (fault && fault->kind == Fault::Kind::Delay) {
    std::unique_lock lock(mu_);
    stop_cv_.wait_for(lock, fault->delay, [this] { return stopping_; });
  }
  if (fault && fault->kind == Fault::Kind::Drop) {
    close_without_reply(req.local_port, req.remote_port);
    res.status = 500;
    return;
  }
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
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
  if (eq_usd) entry["eqUsd"] = *eq_usd;
  set_balance_json(ccy, std::move(entry));
}

void FakeExchange::set_balance_json(const std::string& ccy, Json entry) {
  std::lock_guard lock(mu_);
  account_.balances[ccy] = std::move(entry);
}

void FakeExchange::set_total_eq(std::optional<std::string> total_eq) {
  std::lock_guard lock(mu_);
  account_.total_eq = std::move(total_eq);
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

}  // namespace morvik::testing
