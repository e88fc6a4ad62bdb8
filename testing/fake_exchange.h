#pragma once
// A fake OKX exchange on the loopback interface for tests and benchmarks. It speaks REST v5 as the
// adapter uses it (instruments, order books, balance, account configuration, order placement and
// order state), verifies the signature of every private request against the one key it knows,
// serves a scripted account, takes market orders (checked like the exchange checks them, filled
// by a per-instrument script, balances moved at the book's price), injects faults (any reply, a
// delay, a dropped connection, another reply after the request took effect), enforces the
// exchange's request limits and logs every request it receives. It lists the account's open orders
// (orders-pending, by instrument and in pages) as the exchange does, and forgets a cancelled order
// with nothing filled when a test says the while is over. Besides HTTP on 127.0.0.1 it
// answers in-process (`handle`), for benchmarks that measure the adapter rather than the socket.
//
// Extending it: the whole account lives in `FakeAccount` behind one mutex, and every route is
// registered in `install_routes()`; a handler gets the parsed request and the locked account and
// returns the reply. `add_route` adds or replaces one route from outside.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/decimal.h"
#include "base/json.h"
#include "base/steady_clock.h"
#include "testing/fake_exchange_limits.h"
#include "testing/loopback_server.h"

namespace morvik::test {

// The one API key the fake accepts.
struct FakeCredentials {
  std::string api_key = "fake-api-key-0001";
  std::string secret = "fake-secret-0001";
  std::string passphrase = "fake-passphrase-0001";
};

// One reply: status and body (sent as application/json).
struct FakeReply {
  int status = 200;
  std::string body;
};

// The exchange's envelope {"code":..,"msg":..,"data":..}.
FakeReply okx_reply(std::string_view code, std::string_view msg, const Json& data);
// Code "0" with the given data array.
FakeReply okx_data(const Json& data);

// A scripted fault.
struct Fault {
  enum class Kind {
    Reply,           // answer with `reply` instead; the request has no effect
    Delay,           // handle the request, wait `delay`, then answer (past the client's time-out)
    Drop,            // handle the request (its effects take place), then close without any reply
    TakenThenReply,  // handle the request (its effects take place), then answer `reply` in place
                     // of the route's own: an order taken while the exchange says it is in trouble
  };
  Kind kind = Kind::Reply;
  FakeReply reply;
  std::chrono::milliseconds delay{0};

  static Fault respond(int status, std::string body) {
    return {Kind::Reply, {status, std::move(body)}, {}};
  }
  // Status 200 with an HTML page.
  static Fault non_json();
  static Fault wait(std::chrono::milliseconds d) { return {Kind::Delay, {}, d}; }
  static Fault drop() { return {Kind::Drop, {}, {}}; }
  // The request takes effect (an order is taken), but the answer is `status` with `body`.
  static Fault taken_then(int status, std::string body) {
    return {Kind::TakenThenReply, {status, std::move(body)}, {}};
  }
  // HTTP 401 with code "50110": the caller's address is not on the key's allow-list.
  static Fault ip_not_allowed();
};

// One request as the fake received it.
struct RecordedRequest {
  uint64_t seq = 0;                           // arrival order, from 1
  std::string method;                         // "GET", "POST"
  std::string target;                         // path with "?" and query, exactly as sent
  std::string path;                           // path alone
  std::map<std::string, std::string> params;  // decoded query parameters (first value of each)
  std::vector<std::pair<std::string, std::string>> headers;  // as received (names as sent)
  std::string body;
  bool signature_ok = false;  // a private route whose four OK-ACCESS headers verified
  bool rate_limited = false;  // answered 429 / 50011 for the request limits, without effect
  int remote_port = 0;        // the client's end of the connection over HTTP; 0 in-process

  // Value of the first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::string param(const std::string& name) const;
};

// The string member `name` of a request's JSON body, or "" when the body is not JSON or has no
// such member.
std::string body_member(const RecordedRequest& r, const char* name);

// How the orders of one instrument end.
struct FillScript {
  enum class Kind {
    AtOnce,      // filled when it is taken
    AfterPolls,  // "live" for the first `polls` order-state queries, filled at the next one
    Canceled,    // canceled when it is taken; nothing moves
    StaysLive,   // "live" for ever, its amount frozen
    // `part` of it filled when it is taken and the rest canceled (the exchange's price
    // protection): state "canceled" with that "accFillSz".
    PartThenCanceled,
  };
  Kind kind = Kind::AtOnce;
  int polls = 0;
  Decimal part;  // of PartThenCanceled, in the base currency

  static FillScript at_once() { return {Kind::AtOnce, 0}; }
  static FillScript after_polls(int k) { return {Kind::AfterPolls, k}; }
  static FillScript canceled() { return {Kind::Canceled, 0}; }
  static FillScript stays_live() { return {Kind::StaysLive, 0}; }
  static FillScript part_then_canceled(const Decimal& part) {
    return {Kind::PartThenCanceled, 0, part};
  }
};

// One order the fake took, as it keeps it.
struct FakeOrder {
  std::string ord_id;
  std::string cl_ord_id;
  std::string inst_id;
  std::string side;  // "buy" or "sell"
  Decimal base_sz;   // in the base currency (a quote-size buy is converted at the ask)
  Decimal reserved;  // frozen while live: base for a sell, USDT for a buy
  FillScript script;
  int polls_seen = 0;
};

// The scripted account. Every entry is the JSON object the exchange would send.
struct FakeAccount {
  std::map<std::string, Json> instruments;  // by instId: one entry of public/instruments
  std::map<std::string, Json> books;        // by instId: data[0] of market/books
  std::map<std::string, Json> balances;     // by ccy: one "details" entry of account/balance
  // "totalEq" of account/balance. The exchange always sends it, the sum of the details' eqUsd
  // (the account's valued holdings), and so does the fake unless a fixed text is set, or it is
  // left out for the tests of a client's fallback.
  std::optional<std::string> total_eq;  // a fixed text in place of the sum
  bool omit_total_eq = false;
  Json config;                         // data[0] of account/config
  std::map<std::string, Json> orders;  // by ordId: data[0] of trade/order
  // Order intake.
  std::map<std::string, FillScript> fill_scripts;  // by instId; AtOnce when absent
  std::map<std::string, FakeOrder> taken;          // by ordId: orders placed through the fake
  std::vector<std::string> taken_order;            // ordIds in the order they were taken
  std::map<std::string, std::string> client_ids;   // clOrdId -> ordId
  // Resting limit orders of the user's own, placed by hand on the exchange (not through the
  // program), by ordId; their views are in `orders` as well.
  std::map<std::string, FakeOrder> user_orders;
  // Finished orders older than the seven days orders-history covers, by ordId: answered by the
  // order query, never listed by orders-history.
  std::set<std::string> past_history;
  // The trading fee, a share of what a fill brings in, taken in that currency as OKX spot does:
  // the stock token of a buy, the USDT of a sell. None unless set.
  Decimal fee_rate;
  uint64_t next_ord_id = 700000000000000001ULL;
};

class FakeExchange {
 public:
  // Runs a handler under the account lock.
  using Handler = std::function<FakeReply(const RecordedRequest&, FakeAccount&)>;

  explicit FakeExchange(FakeCredentials credentials = {});
  ~FakeExchange();
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  int port() const { return server_.port(); }
  const FakeCredentials& credentials() const { return credentials_; }

  // --- The account ---
  // An instrument as the exchange lists it; state "live", category "3", quote "USDT" unless
  // given.
  void add_instrument(const std::string& inst_id, const std::string& lot_sz,
                      const std::string& min_sz, const std::string& state = "live",
                      const std::string& inst_category = "3",
                      const std::string& quote_ccy = "USDT");
  void set_instrument_json(const std::string& inst_id, Json entry);
  // A one-level book.
  void set_book(const std::string& inst_id, const std::string& bid, const std::string& ask);
  void set_book_json(const std::string& inst_id, Json entry);
  // A balance entry with availBal, availEq (both `avail`), frozenBal, cashBal (their sum) and
  // eqUsd when given.
  void set_balance(const std::string& ccy, const std::string& avail,
                   const std::string& frozen = "0",
                   std::optional<std::string> eq_usd = std::nullopt);
  void set_balance_json(const std::string& ccy, Json entry);
  // A fixed "totalEq" text (sent even after leave_out_total_eq), or, with nullopt, the sum of
  // the valued holdings again.
  void set_total_eq(std::optional<std::string> total_eq);
  // Leaves "totalEq" out of the balance reply (or puts it back).
  void leave_out_total_eq(bool leave_out = true);
  void set_account_config(Json config);
  void set_order(const std::string& ord_id, const std::string& inst_id, const std::string& state);
  void set_order_json(const std::string& ord_id, Json entry);
  // How orders of the instrument end from now on.
  void set_fill_script(const std::string& inst_id, FillScript script);
  // The fee of every later fill (for example "0.001"), taken in the currency the fill brings in.
  void set_fee_rate(const std::string& rate);
  // The account's amounts of a currency ("availBal", and "availBal" + "frozenBal"); 0 unlisted.
  Decimal available(const std::string& ccy) const;
  Decimal holding(const std::string& ccy) const;
  // The orders taken so far, in the order they were taken.
  std::vector<FakeOrder> taken_orders() const;
  // Orders of the user's own (or of another tool) resting on the instrument, listed as open by
  // orders-pending and found by their ids; nothing is frozen for them. Each has a new order id;
  // its "clOrdId" is the prefix and its number from 1, or none when the prefix is empty. Returns
  // the order ids, oldest first.
  std::vector<std::string> add_open_orders(const std::string& inst_id, int count,
                                           const std::string& cl_ord_id_prefix = "");
  // What the exchange does some time after an order was cancelled with nothing filled: it no
  // longer knows it, by either id (51603). Returns how many orders were forgotten.
  size_t forget_cancelled_unfilled_orders();
  // Seven days go by: every order finished so far leaves orders-history (the order query still
  // answers for it). Returns how many left.
  size_t age_out_of_history();
  // Another tool's orders, finished (filled) on the instrument: `count` of them, newer than every
  // order so far, each with the client order id prefix and its number from 1.
  void add_finished_orders(const std::string& inst_id, int count,
                           const std::string& cl_ord_id_prefix);
  // Any other change, under the lock.
  template <class F>
  auto with_account(F&& f) {
    std::lock_guard lock(mu_);
    return f(account_);
  }

  // --- Orders of the user's own ---
  // The user puts up a limit order by hand: it rests ("live") until canceled, listed by
  // orders-pending and answered by the order query, and the exchange freezes what it may take
  // (the base currency of a sell; price x size of USDT of a buy). No client order id unless one is
  // given. Its ordId.
  std::string place_user_limit_order(const std::string& inst_id, const std::string& side,
                                     const std::string& sz, const std::string& px,
                                     const std::string& cl_ord_id = "");
  // The user cancels it: what it froze is available again.
  void cancel_user_order(const std::string& ord_id);

  // --- Orders that settle later (a simulation's slow fills) ---
  // A taken order still "live" fills now at the book's price (fees as usual), or is cancelled
  // with nothing more filled, what it froze available again. False when it is not live.
  bool fill_live_order(const std::string& ord_id);
  bool cancel_live_order(const std::string& ord_id);
  // Adds `delta` (negative: takes) to the available amount of a currency: money paid in or
  // withdrawn, or a trade made elsewhere.
  void move_available(const std::string& ccy, const Decimal& delta);

  // --- Faults ---
  // The next `count` requests, whatever their path, get the fault (queued after earlier ones).
  void fail_next(Fault fault, int count = 1);
  // Requests to `path` (without query) get the fault; count < 0 means every one.
  void fail_path(const std::string& path, Fault fault, int count = -1);
  // The same for one method only ("POST" of the order path: the order is taken, then its reply
  // dropped). Checked before the faults of the path alone.
  void fail_request(const std::string& method, const std::string& path, Fault fault,
                    int count = -1);
  void clear_faults();

  // --- Request limits (fake_exchange_limits.h) ---
  // On by default, on the steady clock. Tests that move time by hand give the fake the same clock
  // as the adapter's limiter, so that both see the same windows and nothing waits in real time.
  void set_rate_limits(bool on);
  void set_rate_limit_clock(SteadyTimeClock& clock);
  // The requests answered 429 for the limits so far.
  size_t rate_limited_count() const;

  // --- Request log ---
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  void clear_requests();

  // One request answered in-process, exactly as over HTTP (log, faults, signature, routes):
  // `target` is the path with "?" and the query. Nullopt when a Drop fault closes the
  // connection.
  std::optional<FakeReply> handle(const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body);

  // Adds or replaces a route. A private route answers 401 before its handler when the request's
  // signature does not verify.
  void add_route(const std::string& method, const std::string& path, bool is_private,
                 Handler handler);

  // --- Connections ---
  // How many requests one kept connection carries before the fake closes it (cpp-httplib's
  // default is 5; the exchange keeps a connection for far more). Set before the first request.
  void set_requests_per_connection(size_t count);

 private:
  struct Route {
    bool is_private = false;
    Handler handler;
  };
  struct PathFault {
    Fault fault;
    int remaining = -1;
  };

  void install_routes();
  void serve(const httplib::Request& req, httplib::Response& res);
  // Logs the request, applies its fault and runs its route; the fault comes back for the
  // caller to carry out (Delay, Drop).
  std::pair<FakeReply, std::optional<Fault>> dispatch(RecordedRequest r);
  void wait_for_delay(const Fault& fault);
  std::optional<Fault> take_fault(const std::string& method, const std::string& path);
  std::optional<FakeReply> check_signature(const RecordedRequest& r) const;

  FakeCredentials credentials_;
  LoopbackServer server_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  FakeAccount account_;
  std::map<std::string, Route> routes_;  // "METHOD path"
  std::deque<Fault> next_faults_;
  std::map<std::string, PathFault> path_faults_;
  std::vector<RecordedRequest> log_;
  uint64_t next_seq_ = 0;
  bool rate_limits_on_ = true;
  SteadyTimeClock* rate_clock_;
  FakeRateLimits rate_limits_;
  size_t rate_limited_ = 0;
};

}  // namespace morvik::test
