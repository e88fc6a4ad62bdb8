#pragma once
// The exchange client (`OkxClient`): signed and public REST requests over one transport, plus the
// in-memory state of the last pre-check and execution. `OkxBroker` is what the run engine holds:
// a client and the account's credentials.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/order_intent.h"
#include "base/time.h"
#include "brokers/okx/api_credentials.h"
#include "brokers/okx/budget_cap.h"
#include "brokers/okx/envelope.h"
#include "brokers/okx/errors.h"
#include "brokers/okx/instrument_spec.h"
#include "brokers/okx/intent_record.h"
#include "brokers/okx/key_registration_error.h"
#include "brokers/okx/orders.h"
#include "brokers/okx/queries.h"
#include "brokers/okx/rate_limits.h"
#include "brokers/okx/readback.h"
#include "brokers/okx/transport.h"

namespace morvik::brokers::okx {

namespace test {
class OkxClientTestPeer;
}

// The log target of the adapter: its requests and its order execution log under it.
inline constexpr std::string_view kLogTarget = "morvik_brokers::okx";

class OkxClient {
 public:
  // Defaults: no last run id, 0.5 s between fill polls, 0.3 s before each order, 6 polls, empty
  // maps, no budget cap. The clock gives the request timestamp; the sleeper makes the pauses.
  // Every request waits for the limiter (the process's own when none is given), and a GET that the
  // exchange refuses for its rate limit is tried again after the window, at most
  // kRateLimitedRetries times; a POST is never tried again.
  explicit OkxClient(std::unique_ptr<Transport> transport, Clock& clock = system_clock(),
                     Sleeper& sleeper = thread_sleeper(),
                     std::shared_ptr<RateLimiter> limiter = process_rate_limiter());
  explicit OkxClient(OkxHttpTransport transport, Clock& clock = system_clock(),
                     Sleeper& sleeper = thread_sleeper(),
                     std::shared_ptr<RateLimiter> limiter = process_rate_limiter());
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
  // The same query by the client order id ("instId={}&clOrdId={}"): finds an order whose reply
  // was lost.
  std::expected<OrderState, BrokerError> order_state_by_client_id(const ApiCredentials& credentials,
                                                                  std::string_view inst_id,
                                                                  std::string_view cl_ord_id);

  // The open spot orders of one instrument (GET /api/v5/trade/orders-pending with instType=SPOT,
  // the instId and limit=100), page after page: each next page asks for the orders older than the
  // last one listed ("after" its ordId), until a page is not full or kPendingOrdersMaxPages pages
  // were read (then incomplete). A page that lists an order again does not move on: a format
  // error. Each page is one request within the endpoint's limit.
  std::expected<PendingOrders, BrokerError> pending_orders(const ApiCredentials& credentials,
                                                           std::string_view inst_id);
  // The finished spot orders of one instrument of the last seven days (GET
  // /api/v5/trade/orders-history with instType=SPOT, the instId and limit=100), page after page
  // as pending_orders reads its pages.
  std::expected<OrderHistory, BrokerError> order_history(const ApiCredentials& credentials,
                                                         std::string_view inst_id);
  // True when an order state this client read showed a fill of the order named by `id` (its
  // order id or its client order id): filled, partially filled, or an accumulated fill above 0.
  bool fill_seen(std::string_view id) const;

  // --- Pre-check (precheck.cpp) ---

  // Refuses the run before any order when a target cannot be traded or the account has nothing
  // to operate with (NotSubmitted); on success `instruments` holds the trading rules of every
  // target the execution may trade. Changes only `instruments`.
  std::expected<void, BrokerError> precheck(const ApiCredentials& credentials,
                                            const std::vector<OrderIntent>& targets);

  // --- Orders (orders.cpp) ---

  // Places one market order (POST /api/v5/trade/order): the exchange's "ordId", or the error.
  // Never retried; see is_definite_refusal (orders.h) for what a failure means.
  std::expected<std::string, OkxError> place_market_order(const ApiCredentials& credentials,
                                                          std::string_view inst_id,
                                                          std::string_view side,
                                                          const Decimal& quantity,
                                                          std::string_view client_order_id);
  // The pause before an order (`order_pause`, through the sleeper), during which the transport
  // makes the connection that the order goes out on (Transport::prepare_post).
  void pause_before_order();
  // Polls the order's state at most `max_polls` times, `poll_interval` apart: Filled, Failed
  // ("주문이 취소됨") or Unconfirmed. Never fails; polling errors are dropped.
  IntentOutcome wait_for_fill(const ApiCredentials& credentials, std::string_view inst_id,
                              std::string_view ord_id);

  // --- Execution (execution.cpp) ---

  // One rebalance toward the targets (artifact order, zero-weight additions included): sells
  // first, then buys by shortfall. Returns the number of orders the exchange accepted with an
  // order id; AllRejected when orders were tried and every one was definitely refused; any other
  // error ends the run early, the orders placed so far staying recorded in `intents`. `attempt`
  // counts the executions of the same run id (1 for the first; a retry after an abort is 2, ...)
  // and goes into every client order id (client_order_id, orders.h).
  std::expected<uint32_t, BrokerError> execute(const ApiCredentials& credentials,
                                               std::string_view run_id,
                                               const std::vector<OrderIntent>& targets,
                                               uint32_t attempt = 1);

  Clock& clock() const { return *clock_; }
  Sleeper& sleeper() const { return *sleeper_; }
  RateLimiter& limiter() const { return *limiter_; }

  // How orders are paced: the pause before each order, and the fill polls of one order and the
  // pause between two of them.
  struct Pacing {
    std::chrono::milliseconds poll_interval{500};
    std::chrono::milliseconds order_pause{300};
    uint32_t max_polls = 6;
  };
  const Pacing& pacing() const { return pacing_; }
  void set_pacing(const Pacing& pacing) { pacing_ = pacing; }

  // Where the executions record their orders (none: nowhere). Not owned: the caller keeps it alive
  // while it is set.
  void set_order_journal(OrderJournal* journal) { journal_ = journal; }
  OrderJournal* order_journal() const { return journal_; }
  // What an order state this client read showed filled of the order named by `id` (its order id
  // or its client order id), "accFillSz"; nullopt when no state of it was read.
  std::optional<Decimal> fill_amount(std::string_view id) const;
  // The fee that state showed taken in the order's bought coin: "fee" (negative when taken) when
  // "feeCcy" is the instrument's base currency, 0 when the fee was in another currency; nullopt
  // when no state of the order with a readable fee was read.
  std::optional<Decimal> coin_fee(std::string_view id) const;

  // The operating limit: what an execution values the account at is cut to it.
  const std::optional<BudgetCap>& budget_cap() const { return budget_cap_; }
  void set_budget_cap(std::optional<BudgetCap> cap) { budget_cap_ = std::move(cap); }

  // By symbol: of a zero-weight target, the most of it that is the runs' own (a symbol carried for
  // runs that were stopped, which hold only what they bought of it). The pre-check and the
  // execution value and sell no more of it; the rest is the user's. A zero weight without an entry
  // is the whole available amount.
  const std::map<std::string, Decimal>& sale_limits() const { return sale_limits_; }
  void set_sale_limits(std::map<std::string, Decimal> limits) { sale_limits_ = std::move(limits); }
  // What a run may sell of the zero-weight `symbol` when `available` of it is free.
  Decimal runs_part(const std::string& symbol, const Decimal& available) const;

  // State of the last pre-check and execution (memory only, lost with the client); the
  // pre-check and the execution change it.
  // The run id (artifact hash) of the last execution.
  const std::optional<std::string>& last_run_id() const { return last_run_id_; }
  // By symbol: the trading rules found by the pre-check.
  const std::map<std::string, InstrumentSpec>& instruments() const { return instruments_; }
  // By symbol: the positive targets the operating limit cannot buy one order of, as the last
  // pre-check found them, with what that order costs ("{symbol} 최소 주문 {n}개 약 {cost} USDT").
  // The execution buys none of them and says so; the rest of the run goes on.
  const std::map<std::string, std::string>& cap_too_small() const { return cap_too_small_; }
  // By symbol: what the execution did for each target.
  const std::map<std::string, IntentRecord>& intents() const { return intents_; }
  // The same, when the last execution was the run `run_id`; null for any other run, or before the
  // first execution.
  const std::map<std::string, IntentRecord>* intents_of(std::string_view run_id) const {
    return last_run_id_ && *last_run_id_ == run_id ? &intents_ : nullptr;
  }
  // Order requests the last execution sent, or began to send (0 before the first order): while
  // it is 0, no order of that execution can be on the exchange.
  uint32_t order_requests() const { return order_requests_; }

 private:
  friend class test::OkxClientTestPeer;  // tests seed the memory of an execution (testing/)

  // One request within the limits of its bucket (none: not limited); `build` makes the request
  // afresh for each attempt.
  std::expected<TransportResponse, TransportError> send_within_limits(
      const std::optional<RateBucket>& bucket, const std::function<TransportRequest()>& build);

  std::unique_ptr<Transport> transport_;
  Clock* clock_;
  Sleeper* sleeper_;
  std::shared_ptr<RateLimiter> limiter_;
  Pacing pacing_;
  std::optional<BudgetCap> budget_cap_;
  std::map<std::string, Decimal> sale_limits_;
  std::optional<std::string> last_run_id_;
  std::map<std::string, InstrumentSpec> instruments_;
  std::map<std::string, std::string> cap_too_small_;
  std::map<std::string, IntentRecord> intents_;
  uint32_t order_requests_ = 0;

  // The ids of the orders whose state reply showed a fill (fill_seen).
  void note_fill(const JsonArray& data, std::string_view asked_id);
  std::set<std::string, std::less<>> fills_seen_;
  std::map<std::string, Decimal, std::less<>> fill_amounts_;
  std::map<std::string, Decimal, std::less<>> coin_fees_;
  OrderJournal* journal_ = nullptr;
};

// What the run engine holds: the client and the account's credentials, both owned. The
// credentials are wiped when the broker is dropped.
class OkxBroker {
 public:
  OkxBroker(std::unique_ptr<Transport> transport, ApiCredentials credentials,
            Clock& clock = system_clock(), Sleeper& sleeper = thread_sleeper(),
            std::shared_ptr<RateLimiter> limiter = process_rate_limiter());
  OkxBroker(OkxHttpTransport transport, ApiCredentials credentials, Clock& clock = system_clock(),
            Sleeper& sleeper = thread_sleeper(),
            std::shared_ptr<RateLimiter> limiter = process_rate_limiter());
  OkxBroker(OkxBroker&&) noexcept = default;
  OkxBroker& operator=(OkxBroker&&) noexcept = default;

  // The client's pre-check and execution with the broker's own credentials.
  std::expected<void, BrokerError> precheck(const std::vector<OrderIntent>& targets) {
    return client.precheck(credentials, targets);
  }
  std::expected<uint32_t, BrokerError> execute(std::string_view run_id,
                                               const std::vector<OrderIntent>& targets,
                                               uint32_t attempt = 1) {
    return client.execute(credentials, run_id, targets, attempt);
  }

  // --- Read-back (readback.cpp) ---

  // The targets of the last execution that count as filled, when `run_id` is that execution's; the
  // empty list for any other run. A target counts when no order was needed or its order filled,
  // and what stays off target cannot be traded or is within the cash factor's shortfall (a
  // DustLeft or CashLimited remainder judged Negligible, or a cut buy that the cash could not
  // pay for in full, CashShort). Orders left unconfirmed are asked about again (by order id, or by
  // client order id when the reply was lost).
  std::expected<std::vector<OrderIntent>, BrokerError> read_back_fills(std::string_view run_id);
  // The buys of `run_id`, when it is the last execution's, that the cash could not pay for in full
  // (CashShort), by symbol; empty for any other run.
  std::vector<CashShortfall> cash_shortfalls(std::string_view run_id) const;
  // The positive targets of `run_id`, when it is the last execution's, that it wanted to buy but
  // the operating limit cannot buy one order of: each "{symbol} 최소 주문 {n}개 약 {cost} USDT", by
  // symbol; empty for any other run.
  std::vector<std::string> cap_too_small(std::string_view run_id) const;
  // The zero-weight targets of `run_id`, when it is the last execution's, that it left held in an
  // amount an order could sell (a symbol the exchange did not list, say), at weight zero, by
  // symbol; empty for any other run: nothing is carried on a guess.
  std::vector<OrderIntent> left_to_sell(std::string_view run_id) const;
  // How much of each of those the run left of the runs' own part, by symbol.
  std::map<std::string, Decimal> left_quantities(std::string_view run_id) const;
  // The zero-weight targets of `run_id`, when it is the last execution's, of which open orders of
  // the user's own held a part that the run left alone, by symbol; empty for any other run.
  std::vector<HeldInOrders> held_in_orders(std::string_view run_id) const;
  // The sales of `run_id`, when it is the last execution's, that were still open when its buys
  // were sized, with the buys the cash could not pay for then; nullopt when no buy waited for a
  // sale, or for any other run.
  std::optional<AwaitedSales> awaited_sales(std::string_view run_id) const;
  // The symbols of `run_id`, when it is the last execution's, whose orders may still fill: every
  // order the execution placed that it did not see end is asked about again (by order id, or by
  // client order id when the reply was lost; one the exchange does not know by that id was never
  // taken). An order the exchange answers with 51603 ("Order does not exist") by its order id has
  // ended unfilled: the exchange keeps an order cancelled with nothing filled only for a while.
  // nullopt for any other run (nothing known of its orders). An order that cannot be read, is in
  // a state the adapter does not know, or is unknown to the exchange although a fill of it was
  // seen (fill_seen), is an error: no one can tell it has ended.
  std::expected<std::optional<std::vector<std::string>>, BrokerError> unfinished_orders(
      std::string_view run_id);
  // True when an order of the run `run_id` (any attempt: its client order ids carry the run's
  // prefix) bought some of `symbol`, as the exchange's order history of the last seven days tells;
  // the adapter's memory is not asked, so the answer is the same after a restart. An error when
  // the history cannot be read, or not far enough to find none.
  std::expected<bool, BrokerError> run_bought(std::string_view run_id, std::string_view symbol);
  // The stock-token holdings and one cash row (last), sorted by symbol.
  std::expected<std::vector<BrokerPosition>, BrokerError> positions();
  // {"USD", totalEq} when the exchange gives it, else {"USDT", the USDT holding}.
  std::expected<TotalEquity, BrokerError> total_equity();

  OkxClient client;
  ApiCredentials credentials;
};

}  // namespace morvik::brokers::okx
