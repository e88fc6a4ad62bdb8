#include "app/core/sim/simulator.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/core/run_outcome.h"
#include "app/core/runner.h"
#include "app/core/sim/store_kill.h"
#include "app/core/store/account_masked.h"
#include "app/core/store/testing/store_fixtures.h"
#include "base/decimal.h"
#include "base/json.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/time.h"
#include "brokers/okx/orders.h"
#include "brokers/okx/rate_limits.h"
#include "brokers/okx/symbols.h"
#include "brokers/okx/testing/fake_exchange_credentials.h"
#include "brokers/okx/transport.h"
#include "platform/testing/manual_time.h"
#include "testing/fake_exchange.h"
#include "testing/fake_signal_server.h"

namespace morvik::core::sim {

namespace {

namespace okx = brokers::okx;
using morvik::test::ArtifactSpec;
using morvik::test::FakeAccount;
using morvik::test::FakeExchange;
using morvik::test::FakeSignalServer;
using morvik::test::FillScript;
using std::chrono::hours;
using std::chrono::minutes;

// The process ends at this request: the engine is dropped and a fresh one starts from the store.
struct Killed {};
// A rule broke: the simulation ends.
struct Stop {};

// --- The world's probabilities ---
// Of each request (any path): answered 5xx, 429 or timed out, without effect.
constexpr double kServerError = 0.004;
constexpr double kTooMany = 0.003;
constexpr double kTimeout = 0.003;
// Of each request: its reply lost after the exchange acted on it (an order taken).
constexpr double kReplyLost = 0.004;
constexpr double kOrderReplyLost = 0.03;
// Of each request: the process killed before it is sent, or after the exchange acted on it.
constexpr double kKillBefore = 0.0015;
constexpr double kKillAfter = 0.0015;
// Of each write of the store: the process killed there (that write and all later ones lost).
constexpr double kKillAtWrite = 0.001;
// Of each order that reaches the exchange: its fate.
constexpr double kCancelled = 0.04;
constexpr double kRefused51008 = 0.03;
constexpr double kRefusedOther = 0.02;
constexpr double kPartThenCancelled = 0.04;
constexpr double kSlowSeconds = 0.06;  // filled seconds later
constexpr double kSlowHours = 0.05;    // filled (or, one in ten, cancelled) hours later
// Of each day, for each listed symbol.
constexpr double kSuspend = 0.004;
constexpr double kDelist = 0.002;
constexpr double kLotChange = 0.005;
// Of each day: a new artifact.
constexpr double kPublish = 0.35;
// Of each day: the user's acts.
constexpr double kUserLimitOrder = 0.2;
constexpr double kUserCancel = 0.15;
constexpr double kUserBuy = 0.08;
constexpr double kUserSell = 0.06;
constexpr double kPayIn = 0.05;
constexpr double kWithdraw = 0.04;
constexpr double kCapChange = 0.05;
constexpr double kAutoOff = 0.03;
constexpr double kAutoOn = 0.15;
constexpr double kCloseProgram = 0.015;
constexpr double kOtherTool = 0.01;
// Of a page that offers a reset or a retry: the user presses it (after minutes or weeks).
constexpr double kPressReset = 0.6;
constexpr double kPressRetry = 0.4;

// The automatic passes of a day the program is open, in minutes after midnight (UTC).
constexpr int kPassMinutes[] = {545, 785, 1025, 1265};
constexpr int kCalmDays = 4;

const char* const kUniverse[] = {"AAPL", "MSFT", "NVDA", "TSLA", "AMZN", "GOOG", "META", "NFLX",
                                 "AMD",  "INTC", "ORCL", "IBM",  "QCOM", "ADBE", "CRM",  "PYPL"};
// Symbols no artifact lists: the user's own trading.
const char* const kOthers[] = {"COIN", "HOOD", "PLTR"};

constexpr const char* kOrderPath = "/api/v5/trade/order";

double num(const Decimal& d) { return std::stod(decimal_text(d)); }
Decimal dec(std::string_view text) { return *Decimal::parse_plain(text); }
std::string money(double v) { return fmt::format("{:.2f}", v); }

struct Listing {
  double price = 0;
  std::string lot = "1";
  std::string min = "1";
  enum class State { Live, Suspended, Delisted } state = State::Live;
  int back_on_day = 0;
};

struct Published {
  std::string hash;
  std::string prefix;  // of the run's client order ids
  std::vector<std::pair<std::string, std::string>> holdings;
  std::string effective_from;
};

// An order the engine placed, as the transport saw it taken.
struct RunOrder {
  std::string cl_ord_id;
  std::string symbol;
  bool buy = false;
  int epoch = 0;  // the runs since which confirmed run it belongs to
};

struct SlowOrder {
  std::string ord_id;
  UtcTime due;
  bool cancel = false;
  bool buy = false;
};

struct Press {
  enum class Kind { Reset, Run } kind = Kind::Run;
  UtcTime at;
};

class Sim;

class SimTransport final : public okx::Transport {
 public:
  explicit SimTransport(Sim& sim) : sim_(&sim) {}
  std::expected<okx::TransportResponse, okx::TransportError> send(
      const okx::TransportRequest& request) override;

 private:
  Sim* sim_;
};

class Sim {
 public:
  explicit Sim(const SimConfig& config)
      : config_(config),
        rng_(config.seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL),
        limiter_(std::make_shared<okx::RateLimiter>(time_.steady(), time_)) {}

  SimResult run();
  std::expected<okx::TransportResponse, okx::TransportError> on_request(
      const okx::TransportRequest& request);

 private:
  // --- Random source ---
  double unit() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }

  // --- Time ---
  UtcTime now() { return time_.now(); }
  UtcTime day_start(int day) const { return start_ + hours(24 * day); }
  void advance_to(UtcTime t) {
    const UtcTime n = time_.now();
    if (t > n) time_.advance(t - n);
  }
  std::string date_of(UtcTime t) const { return date_text(utc_date(t)); }

  // --- Rules ---
  // A rule that may be skipped by hand: nothing happens when it is.
  void broke(std::string rule, std::string detail) {
    if (config_.skipped_rules.contains(rule)) return;
    fail(std::move(rule), std::move(detail));
  }
  [[noreturn]] void fail(std::string rule, std::string detail) {
    failure_ = SimFailure{std::move(rule), std::move(detail), day_, step_, last_orders_text()};
    throw Stop{};
  }
  std::string last_orders_text() const {
    std::string out;
    for (const std::string& o : last_orders_) out += (out.empty() ? "" : "; ") + o;
    return out.empty() ? "none" : out;
  }
  void note_order(std::string text) {
    trace("order: " + text);
    last_orders_.push_back(std::move(text));
    if (last_orders_.size() > 6) last_orders_.pop_front();
  }
  void trace(const std::string& what) {
    if (config_.trace) fmt::print(stderr, "[day {} step {}] {}\n", day_, step_, what);
  }

  // --- The world ---
  void setup();
  void run_day(bool calm);
  void move_prices();
  void change_instruments();
  void list(const std::string& symbol);
  void publish(std::vector<std::pair<std::string, std::string>> holdings);
  std::vector<std::pair<std::string, std::string>> random_holdings();
  void settle_slow_orders();

  // --- The user ---
  void user_limit_order();
  void user_cancel();
  void user_buy();
  void user_sell();
  void change_cap();
  void close_program();
  void other_tool();
  void calm_start();

  // --- The program ---
  bool open() { return now() >= closed_until_; }
  // The process died: the engine is gone, the next step starts a fresh one from the store.
  void killed(const std::string& where) {
    trace(where + ": process killed");
    engine_.reset();
    StoreKill::revive();
    check_journal("after a kill at " + where);
  }
  bool ensure_engine();
  void cycle(const char* trigger);
  void press(const Press& p);
  void offer(const std::string& code, bool awaiting);
  void apply_cap();

  // --- The model's books ---
  std::string ccy(const std::string& symbol) const { return okx::stock_token_ccy(symbol); }
  std::string inst(const std::string& symbol) const { return okx::stock_token_inst_id(symbol); }
  std::optional<std::string> symbol_of_inst(const std::string& inst_id) const;
  // What the runs' fills left of the symbol: bought (less the fee in the coin) less sold.
  double run_net(const std::string& symbol);
  bool runs_ever_bought(const std::string& symbol);
  // The strategy's part of the symbol: what runs bought, what the user bought while it was a
  // target (as far as the portfolio took it in, below), less what the user sold beyond their own.
  double strategy_net(const std::string& symbol);
  // The symbols a dropped symbol's sale takes whole: the last confirmed run's targets (and what it
  // left to sell, where the store does not say how much), as the store holds them now.
  void read_sold_whole();
  // Whether a sale was sent by the attempt of the run the store confirmed.
  bool sale_of_confirmed_attempt(const Published& a, const std::string& cl_ord_id);
  std::set<std::string> sold_whole_;
  // Each run the store confirms starts an epoch: what the runs since then did is theirs alone, and
  // what the strategy held of each symbol when it began is carried into it.
  void follow_confirmation();
  double epoch_net(const std::string& symbol);
  int epoch_ = 0;
  std::optional<std::string> epoch_hash_;
  std::map<std::string, double> carry_;
  // The calm day on which the user removed the cap the page named.
  std::optional<int> cap_removed_on_;
  // The asks as the engine last read them: at its last order request, or at its last read of a
  // symbol's book (an attempt that finds nothing to trade reads the books all the same).
  std::map<std::string, double> asks_at_order_;
  // The USDT the user brought in since the engine's last order request.
  double user_cash_since_order_ = 0;
  // The USDT the exchange gave back since the engine's last order request of what it held for a
  // buy that settled later: what a buy filled below the price it was taken at (or cancelled) did
  // not spend. The run sized its buys while that cash was held.
  double freed_since_order_ = 0;
  // What the user sold by hand since the engine's last order request, by symbol: all of it (a
  // target's holding is the strategy's) and what of it was the runs' part (of a dropped symbol
  // only that is). The run held it while it sized its buys, under a cap too.
  struct SoldByHand {
    double all = 0;
    double runs_part = 0;
  };
  std::map<std::string, SoldByHand> sold_since_order_;
  // The cap under which the latest execution attempt started (it wrote its intent then): a run
  // the store confirms on a later pass ran with it, whatever the user set since.
  std::optional<Decimal> cap_of_attempt_;
  // What the user sold by hand of the epoch's part, beyond what was the user's.
  std::map<std::string, double> oversold_;
  // Of a dropped symbol, as the epoch's last sale of it saw the account: what open orders held
  // then, and what it left free beside them, and the sale's client order id (which run, which
  // attempt of it).
  struct SeenAtSale {
    double frozen = 0;
    double free_left = 0;
    std::string cl_ord_id;
  };
  std::map<std::string, SeenAtSale> seen_at_sale_;
  double user_net(const std::string& symbol) const {
    auto it = user_net_.find(symbol);
    return it == user_net_.end() ? 0 : it->second;
  }
  // The runs' part of a holding: what they bought, less what the user sold of it by hand.
  double run_share(const std::string& symbol);
  double holding(const std::string& symbol) { return num(exchange_.holding(ccy(symbol))); }
  double available(const std::string& symbol) { return num(exchange_.available(ccy(symbol))); }
  double usdt() { return num(exchange_.available("USDT")); }
  double ask(const std::string& symbol) const { return listings_.at(symbol).price; }
  double bid(const std::string& symbol) const {
    return std::stod(money(listings_.at(symbol).price * 0.999));
  }
  double lot_value(const std::string& symbol) const {
    const Listing& l = listings_.at(symbol);
    return std::max(std::stod(l.lot), std::stod(l.min)) * l.price;
  }
  // True when `quantity` makes one order: in whole lots, at least the minimum.
  bool sellable(const std::string& symbol, double quantity) const {
    const Listing& l = listings_.at(symbol);
    const double lot = std::stod(l.lot);
    const double lots = std::floor(quantity / lot + 1e-9) * lot;
    return lots > 0 && lots + 1e-9 >= std::stod(l.min);
  }
  const Published* artifact_of_order(const std::string& cl_ord_id) const;
  // A run values the whole holding of each of its targets and trades it toward the target: what
  // the user had bought of one by hand before becomes the strategy's from then on.
  void absorb(const Published& a);
  bool in_artifact(const Published& a, const std::string& symbol) const {
    return std::any_of(a.holdings.begin(), a.holdings.end(),
                       [&](const auto& h) { return h.first == symbol; });
  }
  // The strategy's holdings as the engine values them under the artifact: its targets at the ask,
  // the runs' part of every other symbol at the bid.
  // Dust is left out unless asked for: each check takes the side that cannot blame the engine
  // for the model's rounding.
  double strategy_value(const Published& a, bool with_dust = false);
  // The operating value of the account under the artifact: free USDT and the strategy, cut to the
  // cap.
  double operating_total(const Published& a);
  void check_order(const okx::TransportRequest& request, const Json& body);
  void check_cycle(const std::string& trigger, const std::expected<CycleReport, CoreError>& r);
  void check_cause(const std::string& text);
  void check_done(const CycleOutcome::Executed& e);
  void check_converged();
  // The store's order journal and the exchange agree on what the runs did: every order of a run
  // the exchange took is in the journal, and every order the journal has ended filled what the
  // exchange's own record of its client order id says (nothing, when the exchange never took it).
  void check_journal(const std::string& when);
  // The target list of the store's latest intent row (for the trace).
  std::string last_intent_text();
  // The hash of the store's last confirmed run (the engine's own view of it, whichever pass
  // confirmed it).
  std::optional<std::string> last_confirmed_hash();
  // A run newly confirmed: what open orders of the user's held of a symbol it no longer targets
  // stayed unsold and is the user's from then on (the engine sells only what is free of such a
  // symbol and takes the part in the user's orders for the user's).
  void note_confirmed();

  SimConfig config_;
  std::mt19937_64 rng_;
  platform::test::ManualTime time_;
  UtcTime start_ = time_.now() - hours(10);  // midnight of the first day
  std::shared_ptr<okx::RateLimiter> limiter_;
  FakeExchange exchange_;
  FakeSignalServer signal_;
  store::test::TempDir dir_{"morvik-sim"};
  store::AccountMasked account_{"10000001", "okx", "1***1", "okx-api-key"};
  std::optional<RebalanceRunner> engine_;

  std::map<std::string, Listing> listings_;
  std::vector<Published> published_;
  std::optional<Published> last_run_;  // the artifact of the last run that executed
  std::optional<Decimal> cap_;
  bool auto_on_ = true;
  UtcTime closed_until_{};
  bool faults_ = true;
  bool user_ = true;
  double fee_ = 0;
  std::map<std::string, double> user_net_;
  // Bought by hand while the symbol was a target: the strategy's.
  std::map<std::string, double> absorbed_;
  std::vector<std::string> user_orders_;
  std::vector<std::pair<int, std::vector<std::string>>> tool_orders_;  // removed on that day
  std::vector<Press> presses_;

  // Orders.
  std::set<std::string> sent_;
  std::map<std::string, RunOrder> run_orders_;  // by ordId
  std::vector<SlowOrder> slow_;
  std::deque<std::string> last_orders_;
  // The execution whose buys are being checked against the cap: its key, its room, its spending.
  std::string exec_key_;
  double room_ = 0;
  double spent_ = 0;
  double room_slack_ = 0;
  std::string room_book_;  // what the strategy held when the room was measured

  int day_ = 0;
  uint64_t step_ = 0;
  uint64_t cycles_ = 0;
  uint64_t orders_ = 0;
  uint64_t restarts_ = 0;
  std::optional<SimFailure> failure_;
};

std::expected<okx::TransportResponse, okx::TransportError> SimTransport::send(
    const okx::TransportRequest& request) {
  return sim_->on_request(request);
}

// --- Set-up ---

void Sim::list(const std::string& symbol) {
  const Listing& l = listings_.at(symbol);
  exchange_.add_instrument(inst(symbol), l.lot, l.min);
  exchange_.set_book(inst(symbol), money(l.price * 0.999), money(l.price));
}

void Sim::setup() {
  set_log_level(spdlog::level::off);
  StoreKill::install();
  StoreKill::revive();
  StoreKill::set_chooser([this] { return faults_ && chance(kKillAtWrite); });
  exchange_.set_rate_limit_clock(time_.steady());
  static const char* const kLots[] = {"1", "1", "0.1", "0.01"};
  static const int kMinLots[] = {1, 1, 2, 5};
  auto add = [&](const char* symbol) {
    Listing l;
    l.price = std::round(between(5, 400) * 100) / 100;
    l.lot = kLots[below(4)];
    l.min = decimal_text(dec(l.lot).mul(Decimal::from_int(kMinLots[below(4)])).value());
    listings_[symbol] = l;
    list(symbol);
  };
  for (const char* s : kUniverse) add(s);
  for (const char* s : kOthers) add(s);
  if (chance(0.5)) {
    fee_ = 0.001;
    exchange_.set_fee_rate("0.001");
  }
  exchange_.set_balance("USDT", money(between(2000, 40000)));
  if (chance(0.5)) {
    const std::string other = kOthers[below(3)];
    exchange_.move_available(ccy(other), Decimal::from_int(static_cast<int64_t>(1 + below(40))));
    user_net_[other] = num(exchange_.available(ccy(other)));
  }
  if (chance(0.3)) cap_ = dec(money(between(300, 20000)));
}

// --- The world ---

std::optional<std::string> Sim::symbol_of_inst(const std::string& inst_id) const {
  for (const auto& [symbol, l] : listings_)
    if (inst(symbol) == inst_id) return symbol;
  return std::nullopt;
}

void Sim::move_prices() {
  for (auto& [symbol, l] : listings_) {
    l.price = std::max(1.0, std::round(l.price * (1 + between(-0.03, 0.03)) * 100) / 100);
    exchange_.set_book(inst(symbol), money(l.price * 0.999), money(l.price));
  }
}

void Sim::change_instruments() {
  for (auto& [symbol, l] : listings_) {
    if (l.state != Listing::State::Live) {
      if (day_ >= l.back_on_day) {
        l.state = Listing::State::Live;
        list(symbol);
        trace(fmt::format("{} listed again", symbol));
      }
      continue;
    }
    if (chance(kSuspend)) {
      l.state = Listing::State::Suspended;
      l.back_on_day = day_ + 1 + static_cast<int>(below(5));
      exchange_.add_instrument(inst(symbol), l.lot, l.min, "suspend");
      trace(fmt::format("{} suspended", symbol));
    } else if (chance(kDelist)) {
      l.state = Listing::State::Delisted;
      l.back_on_day = day_ + 3 + static_cast<int>(below(18));
      const std::string id = inst(symbol);
      exchange_.with_account([&](FakeAccount& a) { a.instruments.erase(id); });
      trace(fmt::format("{} delisted", symbol));
    } else if (chance(kLotChange)) {
      static const char* const kLots[] = {"1", "0.1", "0.01", "0.001"};
      l.lot = kLots[below(4)];
      l.min = decimal_text(
          dec(l.lot).mul(Decimal::from_int(static_cast<int64_t>(1 + below(10)))).value());
      list(symbol);
      trace(fmt::format("{} lot {} min {}", symbol, l.lot, l.min));
    }
  }
}

std::vector<std::pair<std::string, std::string>> Sim::random_holdings() {
  std::vector<std::string> pool(std::begin(kUniverse), std::end(kUniverse));
  const size_t n = 1 + below(12);
  std::vector<std::string> picked;
  for (size_t i = 0; i < n; ++i) {
    const size_t k = below(pool.size());
    picked.push_back(pool[k]);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(k));
  }
  // Weights in thousandths that sum to 1.
  std::vector<int> parts(n, 1);
  for (int left = 1000 - static_cast<int>(n); left > 0; --left) ++parts[below(n)];
  std::vector<std::pair<std::string, std::string>> holdings;
  for (size_t i = 0; i < n; ++i) {
    holdings.emplace_back(picked[i],
                          parts[i] == 1000 ? std::string("1") : fmt::format("0.{:03}", parts[i]));
  }
  return holdings;
}

void Sim::publish(std::vector<std::pair<std::string, std::string>> holdings) {
  ArtifactSpec spec;
  spec.holdings = holdings;
  spec.effective_from = date_of(now());
  spec.as_of = date_of(now() - hours(24));
  spec.generated_at = spec.as_of + "T21:00:00+00:00";
  if (!published_.empty()) spec.prev_artifact_hash = published_.back().hash;
  std::string payload = morvik::test::artifact_payload(spec);
  signal_.set_artifact(spec.strategy_id, payload);
  Published p;
  p.hash = compute_artifact_hash(payload);
  p.prefix = okx::client_order_id_prefix(p.hash);
  p.holdings = std::move(holdings);
  p.effective_from = spec.effective_from;
  std::string list;
  for (const auto& [s, w] : p.holdings) list += fmt::format("{}={} ", s, w);
  trace("published " + list);
  published_.push_back(std::move(p));
}

void Sim::settle_slow_orders() {
  for (auto it = slow_.begin(); it != slow_.end();) {
    if (it->due > now()) {
      ++it;
      continue;
    }
    const double before = usdt();
    if (it->cancel) {
      exchange_.cancel_live_order(it->ord_id);
    } else {
      exchange_.fill_live_order(it->ord_id);
    }
    if (it->buy) freed_since_order_ += std::max(0.0, usdt() - before);
    it = slow_.erase(it);
  }
}

// --- The user ---

void Sim::user_limit_order() {
  std::vector<std::string> symbols;
  if (!published_.empty())
    for (const auto& [s, w] : published_.back().holdings) symbols.push_back(s);
  for (const char* s : kOthers) symbols.push_back(s);
  for (const auto& [s, o] : run_orders_) symbols.push_back(o.symbol);  // dropped ones too
  const std::string symbol = symbols[below(symbols.size())];
  const Listing& l = listings_.at(symbol);
  const Decimal lot = dec(l.lot);
  if (available(symbol) > 0 && chance(0.5)) {
    const Decimal sz =
        dec(fmt::format("{:.6f}", available(symbol) * between(0.2, 1.0))).floor_to_step(lot);
    if (sz < dec(l.min) || !(sz > Decimal())) return;
    user_orders_.push_back(exchange_.place_user_limit_order(inst(symbol), "sell", decimal_text(sz),
                                                            money(l.price * 1.5)));
    trace(fmt::format("user: limit sell {} {}", symbol, decimal_text(sz)));
  } else {
    const double px = std::max(0.5, std::round(l.price * 50) / 100);
    const Decimal sz =
        dec(fmt::format("{:.6f}", usdt() * between(0.02, 0.15) / px)).floor_to_step(lot);
    if (sz < dec(l.min) || !(sz > Decimal())) return;
    user_orders_.push_back(
        exchange_.place_user_limit_order(inst(symbol), "buy", decimal_text(sz), money(px)));
    trace(fmt::format("user: limit buy {} {}", symbol, decimal_text(sz)));
  }
}

void Sim::user_cancel() {
  if (user_orders_.empty()) return;
  const size_t k = below(user_orders_.size());
  const double before = usdt();
  exchange_.cancel_user_order(user_orders_[k]);
  user_cash_since_order_ += std::max(0.0, usdt() - before);
  user_orders_.erase(user_orders_.begin() + static_cast<std::ptrdiff_t>(k));
  trace("user: cancels a limit order");
}

void Sim::user_buy() {
  std::vector<std::string> symbols;
  if (!published_.empty())
    for (const auto& [s, w] : published_.back().holdings) symbols.push_back(s);
  for (const auto& [s, o] : run_orders_) symbols.push_back(o.symbol);
  for (const char* s : kOthers) symbols.push_back(s);
  const std::string symbol = symbols[below(symbols.size())];
  const Listing& l = listings_.at(symbol);
  // Nobody trades what the exchange does not list or has suspended.
  if (l.state != Listing::State::Live) return;
  const Decimal q =
      dec(fmt::format("{:.6f}", usdt() * between(0.02, 0.1) / l.price)).floor_to_step(dec(l.lot));
  if (!(q > Decimal())) return;
  const double cost = std::ceil(num(q) * l.price * 100) / 100;
  if (cost > usdt()) return;
  exchange_.move_available("USDT", dec(money(-cost)));
  exchange_.move_available(ccy(symbol), q);
  // A holding of a symbol the strategy targets (by the latest artifact, or by the one its last run
  // executed) is the strategy's: the runs value it and trade it
  // toward the target. What the user buys of any other symbol stays the user's.
  // The last run is the one the store last confirmed, on whichever pass; the purchase is booked in
  // the epoch that run began, even where the model has not followed it yet (a pass killed after
  // the store confirmed its run). In the one before, a symbol the runs then held was sold whole
  // and netted against the user's sales, while the confirmed run may have sold it whole already:
  // the next runs, built on that run, take what the user buys of it now for the user's.
  follow_confirmation();
  if (const auto hash = last_confirmed_hash()) {
    for (const Published& p : published_)
      if (p.hash == *hash) last_run_ = p;
  }
  const bool target = (!published_.empty() && in_artifact(published_.back(), symbol)) ||
                      (last_run_ && in_artifact(*last_run_, symbol));
  // What the user sold by hand of the runs' part comes back first: the runs' journal still holds
  // what they bought, and coins are coins, so a purchase after such a sale makes the user's own
  // holding of the symbol no more than their purchases less their sales (the netting a symbol sold
  // whole takes as well).
  if (auto over = oversold_.find(symbol); over != oversold_.end())
    over->second -= std::min(over->second, num(q));
  if (target) {
    absorbed_[symbol] += num(q);
  } else {
    user_net_[symbol] += num(q);
  }
  trace(fmt::format("user: buys {} {} by hand", symbol, decimal_text(q)));
}

void Sim::user_sell() {
  std::vector<std::string> held;
  for (const auto& [symbol, l] : listings_)
    if (available(symbol) > 0 && l.state == Listing::State::Live) held.push_back(symbol);
  if (held.empty()) return;
  const std::string symbol = held[below(held.size())];
  const Listing& l = listings_.at(symbol);
  const Decimal avail = exchange_.available(ccy(symbol));
  Decimal q =
      chance(0.3)
          ? avail
          : dec(fmt::format("{:.6f}", num(avail) * between(0.1, 1.0))).floor_to_step(dec(l.lot));
  if (q > avail) q = avail;
  if (!(q > Decimal())) return;
  // Beyond what is the user's, the sale takes the part the runs since the last confirmed one hold.
  const double epochs = std::max(0.0, epoch_net(symbol));
  const double users = std::max(0.0, holding(symbol) - epochs);
  const double runs_before = std::min(run_share(symbol), available(symbol));
  oversold_[symbol] += std::max(0.0, num(q) - users);
  exchange_.move_available(ccy(symbol), q.negated());
  SoldByHand& sold = sold_since_order_[symbol];
  sold.all += num(q);
  sold.runs_part += std::max(0.0, runs_before - std::min(run_share(symbol), available(symbol)));
  exchange_.move_available("USDT", dec(money(num(q) * l.price * 0.999)));
  user_cash_since_order_ += num(q) * l.price * 0.999;
  user_net_[symbol] -= num(q);
  trace(fmt::format("user: sells {} {} by hand", symbol, decimal_text(q)));
}

void Sim::apply_cap() {
  if (!engine_) return;
  std::optional<okx::BudgetCap> cap;
  if (cap_) cap = *okx::BudgetCap::of(*cap_);
  engine_->set_budget_cap(cap);
}

void Sim::change_cap() {
  const double u = unit();
  if (u < 0.3) {
    cap_ = dec(money(between(300, 30000)));
  } else if (u < 0.5) {
    // Below one order of a target.
    cap_ = dec(money(between(1, 20)));
  } else if (u < 0.8) {
    if (cap_) cap_ = dec(money(std::max(0.01, num(*cap_) * between(0.3, 0.8))));
  } else {
    cap_.reset();
  }
  apply_cap();
  trace(cap_ ? "user: cap " + decimal_text(*cap_) : std::string("user: cap removed"));
}

void Sim::close_program() {
  engine_.reset();
  closed_until_ = now() + hours(24 * static_cast<int>(1 + below(10)));
  trace("user: closes the program until " + date_of(closed_until_));
}

void Sim::other_tool() {
  if (published_.empty()) return;
  const auto& holdings = published_.back().holdings;
  const std::string symbol = holdings[below(holdings.size())].first;
  const int count = 100 + static_cast<int>(below(300));
  tool_orders_.emplace_back(
      day_ + 1 + static_cast<int>(below(5)),
      exchange_.add_open_orders(inst(symbol), count, fmt::format("tool{}d{}", day_, count)));
  trace(fmt::format("another tool: {} orders on {}", count, symbol));
}

void Sim::calm_start() {
  // The user does what the page says and nothing else; the exchange is in order.
  faults_ = false;
  user_ = false;
  auto_on_ = true;
  closed_until_ = now();
  const double before = usdt();
  for (const std::string& id : user_orders_) exchange_.cancel_user_order(id);
  user_cash_since_order_ += std::max(0.0, usdt() - before);
  user_orders_.clear();
  for (auto& [day, ids] : tool_orders_) {
    exchange_.with_account([&](FakeAccount& a) {
      for (const std::string& id : ids) a.orders[id]["state"] = "canceled";
    });
  }
  tool_orders_.clear();
  for (auto& [symbol, l] : listings_) {
    if (l.state == Listing::State::Live) continue;
    l.state = Listing::State::Live;
    list(symbol);
  }
  for (SlowOrder& s : slow_) s.due = std::min(s.due, now() + hours(1));
  for (Press& p : presses_) p.at = std::min(p.at, now() + hours(2));
  trace("calm days begin");
}

// --- The program ---

bool Sim::ensure_engine() {
  if (engine_) return true;
  auto broker =
      okx::OkxBroker(std::make_unique<SimTransport>(*this),
                     okx::test::fake_exchange_credentials(exchange_), time_, time_, limiter_);
  auto client = SignalClient::create(signal_.url(), SecretString(signal_.access_token()));
  if (!client) fail("engine-starts", "signal client: " + client.error().text());
  auto e = RebalanceRunner::create(dir_.path() / "morvik.db", std::move(broker), std::move(*client),
                                   signal_.signer().public_key(), account_);
  if (!e && StoreKill::dead()) {
    killed("start");
    return false;
  }
  if (!e) fail("engine-starts", "engine: " + e.error().text());
  engine_.emplace(std::move(*e));
  ++restarts_;
  apply_cap();
  return true;
}

void Sim::offer(const std::string& code, bool awaiting) {
  // What the page offers after the run: a reset for a run left unconfirmed, a retry after a
  // failure. The user presses it after minutes or weeks, or not at all.
  auto later = [&]() -> UtcTime {
    if (!user_) return now() + minutes(10);
    const double u = unit();
    if (u < 0.2) return now();  // at once, within the same second
    return u < 0.75 ? now() + minutes(5 + static_cast<int>(below(120)))
                    : now() + hours(24 + static_cast<int>(below(24 * 21)));
  };
  if (code == "recovery_required" && !awaiting) {
    if (!user_ || chance(kPressReset)) presses_.push_back({Press::Kind::Reset, later()});
  } else if (code == "verify_mismatch" || code == "orders_not_submitted" ||
             code == "broker_unavailable" || code == "error") {
    if (!awaiting && (!user_ || chance(kPressRetry)))
      presses_.push_back({Press::Kind::Run, later()});
  }
}

void Sim::cycle(const char* trigger) {
  if (!ensure_engine()) return;
  std::expected<CycleReport, CoreError> r = std::unexpected(CoreError::unrecovered_intent());
  // An attempt that writes its intent on this pass runs with the cap as it is now (asked only
  // when the cap moved since the last attempt: reading the store each pass is slow).
  const bool cap_moved = cap_ != cap_of_attempt_;
  const std::string intent_before = cap_moved ? last_intent_text() : std::string();
  auto note_attempt = [&] {
    if (cap_moved && last_intent_text() != intent_before) cap_of_attempt_ = cap_;
  };
  try {
    r = engine_->run_cycle(now());
  } catch (const Killed&) {
    note_attempt();
    killed(fmt::format("{} run", trigger));
    return;
  }
  note_attempt();
  if (StoreKill::dead()) {
    killed(fmt::format("{} run, at a store write", trigger));
    return;
  }
  ++cycles_;
  if (config_.trace) trace("  last intent: " + last_intent_text());
  check_cycle(trigger, r);
}

void Sim::press(const Press& p) {
  if (!open()) {
    presses_.push_back({p.kind, closed_until_ + minutes(10)});
    return;
  }
  if (!ensure_engine()) return;
  if (p.kind == Press::Kind::Reset) {
    // The page offers the reset only while a run is unconfirmed and none is waiting for sales.
    if (engine_->pending().empty() || engine_->awaiting_sales()) return;
    std::expected<uint64_t, CoreError> reset = std::unexpected(CoreError::unrecovered_intent());
    try {
      reset = engine_->reset_unconfirmed_runs(now());
    } catch (const Killed&) {
      killed("reset");
      return;
    }
    if (StoreKill::dead()) {
      killed("reset, at a store write");
      return;
    }
    if (!reset) {
      if (reset.error().text().empty())
        fail("stops-name-their-cause", "a refused reset says nothing");
      check_cause(reset.error().text());
      trace("reset refused: " + reset.error().text());
      presses_.push_back({Press::Kind::Reset, now() + hours(user_ ? 1 + below(48) : 1)});
      return;
    }
    trace(fmt::format("reset: {} runs aborted", *reset));
  }
  cycle(p.kind == Press::Kind::Reset ? "retry" : "manual");
}

// --- The model's books ---

double Sim::run_net(const std::string& symbol) {
  return exchange_.with_account([&](FakeAccount& a) {
    double net = 0;
    for (const auto& [ord_id, o] : run_orders_) {
      if (o.symbol != symbol) continue;
      const double filled = std::stod(a.orders[ord_id].value("accFillSz", std::string("0")));
      net += o.buy ? filled * (1 - fee_) : -filled;
    }
    return net;
  });
}

bool Sim::runs_ever_bought(const std::string& symbol) {
  return exchange_.with_account([&](FakeAccount& a) {
    for (const auto& [ord_id, o] : run_orders_)
      if (o.symbol == symbol && o.buy &&
          std::stod(a.orders[ord_id].value("accFillSz", std::string("0"))) > 0)
        return true;
    return false;
  });
}

double Sim::strategy_net(const std::string& symbol) {
  // What the user bought of a target is the strategy's while it is one: the runs value it and
  // trade it toward the target. Once dropped, a symbol the last confirmed run held (or left to
  // sell) is sold whole, and so the user's purchase with it; one that only runs stopped before
  // their end held is theirs only as far as they bought it, and the user's purchase stays the
  // user's. What the user's own orders took back (negative) is never the strategy's.
  auto it = absorbed_.find(symbol);
  const double absorbed = it == absorbed_.end() ? 0 : it->second;
  if (sold_whole_.contains(symbol))
    return run_net(symbol) + absorbed + std::min(0.0, user_net(symbol));
  return epoch_net(symbol);
}

double Sim::epoch_net(const std::string& symbol) {
  return exchange_.with_account([&](FakeAccount& a) {
    auto carried = carry_.find(symbol);
    double net = carried == carry_.end() ? 0 : carried->second;
    for (const auto& [ord_id, o] : run_orders_) {
      if (o.symbol != symbol || o.epoch != epoch_) continue;
      const double filled = std::stod(a.orders[ord_id].value("accFillSz", std::string("0")));
      net += o.buy ? filled * (1 - fee_) : -filled;
    }
    auto oversold = oversold_.find(symbol);
    return net - (oversold == oversold_.end() ? 0 : oversold->second);
  });
}

void Sim::follow_confirmation() {
  const auto hash = last_confirmed_hash();
  if (hash == epoch_hash_) return;
  const Published* a = nullptr;
  for (const Published& p : published_)
    if (hash && p.hash == *hash) a = &p;
  // What is held of its targets is the strategy's once a run of it is confirmed, whether or not
  // that run placed an order.
  if (a) absorb(*a);
  // What the strategy held goes on into the new epoch; dust below one order the confirmed run
  // left is no order's to sell, and nobody's. Of a symbol the exchange does not list, nobody can
  // tell dust: all of it goes on.
  auto kept = [this](const std::string& symbol, double part) {
    return listings_.at(symbol).state == Listing::State::Delisted || sellable(symbol, part) ? part
                                                                                            : 0.0;
  };
  std::map<std::string, double> carry;
  for (const auto& [symbol, l] : listings_)
    carry[symbol] = kept(symbol, std::clamp(strategy_net(symbol), 0.0, holding(symbol)));
  // What the user's own orders hold of a symbol the run left alone is the user's from then on,
  // unless the run left the symbol to sell: the next runs sell it whole.
  std::map<std::string, double> before;
  for (const auto& [symbol, l] : listings_) before[symbol] = strategy_net(symbol);
  read_sold_whole();
  for (const auto& [symbol, l] : listings_) {
    if (!a || in_artifact(*a, symbol) || sold_whole_.contains(symbol)) continue;
    // The run judged the user's orders at its own read of the account: an order it saw holding
    // part of the symbol made that part the user's even if the user has cancelled it since (the
    // run reported it held, and left nothing of it to sell). Only a sale of the very attempt the
    // store confirms tells that read: one of a run aborted before it (another artifact's, or an
    // earlier attempt of this one) saw an account the confirmed attempt read afresh, and an order
    // the user cancelled in between it never saw; it leaves the runs' part to sell.
    double frozen = holding(symbol) - available(symbol);
    double free = available(symbol);
    if (auto seen = seen_at_sale_.find(symbol);
        seen != seen_at_sale_.end() && seen->second.frozen > frozen &&
        sale_of_confirmed_attempt(*a, seen->second.cl_ord_id)) {
      frozen = seen->second.frozen;
      free = seen->second.free_left;
    }
    if (frozen <= 0) continue;
    const double taken = std::min(frozen, before[symbol] - free);
    if (taken <= 0) continue;
    absorbed_[symbol] -= taken;
    carry[symbol] = kept(symbol, std::max(0.0, carry[symbol] - taken));
    user_net_[symbol] += taken;
    trace(fmt::format("the user's order keeps {} {} of the strategy's: the user's now", symbol,
                      taken));
  }
  carry_ = std::move(carry);
  oversold_.clear();
  seen_at_sale_.clear();
  epoch_hash_ = hash;
  ++epoch_;
  trace(fmt::format("the store confirms {}: sold whole when dropped: {}",
                    a ? a->prefix : std::string("-"), fmt::join(sold_whole_, " ")));
}

bool Sim::sale_of_confirmed_attempt(const Published& a, const std::string& cl_ord_id) {
  // A client order id is the run's prefix, two digits of the order's number, six of the attempt's
  // time stamp, and "r" with the attempt's number from the second attempt on.
  if (!cl_ord_id.starts_with(a.prefix)) return false;
  const size_t r = cl_ord_id.find('r', a.prefix.size());
  const int64_t attempt = r == std::string::npos ? 1 : std::stoll(cl_ord_id.substr(r + 1));
  // The attempt the store confirmed is the artifact's last: no intent of it is written after.
  const bool faults = faults_;
  faults_ = false;
  std::optional<int64_t> attempts;
  if (auto store = store::Store::open_for_account(dir_.path() / "morvik.db", account_))
    if (auto n = store->intent_attempts(a.hash)) attempts = *n;
  faults_ = faults;
  return attempts && *attempts == attempt;
}

void Sim::read_sold_whole() {
  sold_whole_.clear();
  const bool faults = faults_;
  faults_ = false;
  if (auto store = store::Store::open_for_account(dir_.path() / "morvik.db", account_)) {
    if (auto targets = store->last_reconciled_targets())
      for (const OrderIntent& t : *targets) sold_whole_.insert(t.symbol);
    // What it left to sell is sold whole only where the store does not say how much it left.
    auto quantities = store->last_reconciled_left_quantities();
    if (auto left = store->last_reconciled_left_to_sell())
      for (const OrderIntent& t : *left)
        if (!quantities || !quantities->contains(t.symbol)) sold_whole_.insert(t.symbol);
  }
  faults_ = faults;
}

double Sim::run_share(const std::string& symbol) {
  const double share = strategy_net(symbol);
  return std::clamp(share, 0.0, holding(symbol));
}

const Published* Sim::artifact_of_order(const std::string& cl_ord_id) const {
  for (const Published& p : published_)
    if (cl_ord_id.starts_with(p.prefix)) return &p;
  return nullptr;
}

void Sim::absorb(const Published& a) {
  for (const auto& [symbol, w] : a.holdings) {
    auto it = user_net_.find(symbol);
    if (it == user_net_.end() || it->second <= 0) continue;
    absorbed_[symbol] += it->second;
    it->second = 0;
  }
}

double Sim::strategy_value(const Published& a, bool with_dust) {
  double v = 0;
  for (const auto& [symbol, w] : a.holdings) v += holding(symbol) * ask(symbol);
  // Of any other symbol only what a run can sell counts: what open orders hold stays held, and
  // dust below one order (a fee taken in the coin, a lot rounded down) is no order's to sell.
  // A symbol the exchange does not list is valued by no run: it can be neither priced nor sold.
  for (const auto& [symbol, l] : listings_) {
    if (in_artifact(a, symbol) || l.state == Listing::State::Delisted) continue;
    const double free = std::min(run_share(symbol), available(symbol));
    if (with_dust || sellable(symbol, free)) v += free * bid(symbol);
  }
  return v;
}

double Sim::operating_total(const Published& a) {
  double total = usdt() + strategy_value(a);
  if (cap_) total = std::min(total, num(*cap_));
  return total;
}

void Sim::check_order(const okx::TransportRequest& request, const Json& body) {
  (void)request;
  auto text = [&](const char* name) {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string cl = text("clOrdId");
  const std::string side = text("side");
  const auto symbol = symbol_of_inst(text("instId"));
  const auto sz = parse_decimal(text("sz"));
  if (!symbol || !sz)
    fail("orders-are-well-formed", "an order the model cannot read: " + body.dump());
  note_order(fmt::format("{} {} {} {}", cl, side, *symbol, decimal_text(*sz)));
  ++orders_;
  // No client order id is sent twice.
  if (cl.empty()) fail("client-order-id-once", "an order without a client order id");
  if (!sent_.insert(cl).second) fail("client-order-id-once", "client order id sent again: " + cl);
  const Published* a = artifact_of_order(cl);
  if (!a) fail("orders-of-known-runs", "an order of no published artifact: " + cl);
  absorb(*a);
  follow_confirmation();

  if (side == "sell") {
    // A run never sells what open orders hold.
    if (*sz > exchange_.available(ccy(*symbol)))
      broke("run-sells-only-what-is-free",
            fmt::format("sells {} {} with {} available ({} frozen in open orders)", *symbol,
                        decimal_text(*sz), decimal_text(exchange_.available(ccy(*symbol))),
                        holding(*symbol) - available(*symbol)));
    if (!in_artifact(*a, *symbol)) {
      seen_at_sale_[*symbol] = {holding(*symbol) - available(*symbol),
                                available(*symbol) - num(*sz), cl};
      // A symbol the artifact does not hold: the run sells only what runs bought of it.
      if (!runs_ever_bought(*symbol) && absorbed_[*symbol] <= 0)
        broke("run-sells-only-what-runs-held",
              fmt::format("sells {} {}, a symbol no run ever held", *symbol, decimal_text(*sz)));
      // A sale is rounded to the lot: one lot beyond the strategy's part is rounding.
      const double allowed = strategy_net(*symbol);
      if (num(*sz) > allowed + std::stod(listings_.at(*symbol).lot) + 1e-9)
        broke("run-sells-not-the-users",
              fmt::format("sells {} {} of which runs hold {} (the user's by hand: {}; {})", *symbol,
                          decimal_text(*sz), allowed, user_net(*symbol),
                          sold_whole_.contains(*symbol)
                              ? "a target of the last confirmed run, or left by it to sell"
                              : "held by runs since the last confirmed one"));
    }
  } else if (cap_) {
    // Under a cap, the buys of one execution spend no more than the cap leaves over what the
    // strategy holds once the sales are over.
    std::string key = cl.substr(a->prefix.size());
    const size_t r = key.find('r');
    const std::string digits = key.substr(0, r);
    key = digits.substr(digits.size() >= 6 ? digits.size() - 6 : 0) +
          (r == std::string::npos ? "" : key.substr(r));
    key = a->prefix + key;
    if (key != exec_key_) {
      exec_key_ = key;
      spent_ = 0;
      room_ = std::max(0.0, num(*cap_) - strategy_value(*a));
      room_book_.clear();
      for (const auto& [t, l] : listings_) {
        const double h = in_artifact(*a, t) ? holding(t) : std::min(run_share(t), available(t));
        if (!in_artifact(*a, t) && l.state == Listing::State::Delisted) continue;
        if (h > 0 && (in_artifact(*a, t) || sellable(t, h)))
          room_book_ += fmt::format(" {}{} {:.4f}x{}", in_artifact(*a, t) ? "" : "(dropped)", t, h,
                                    in_artifact(*a, t) ? ask(t) : bid(t));
      }
      room_slack_ = 0.01;
      for (const auto& [s, w] : a->holdings) room_slack_ += lot_value(s);
    }
  }
}

std::expected<okx::TransportResponse, okx::TransportError> Sim::on_request(
    const okx::TransportRequest& request) {
  const std::string path = request.path.substr(0, request.path.find('?'));
  const bool order_post = request.method == HttpMethod::Post && path == kOrderPath;
  if (StoreKill::dead() || (faults_ && chance(kKillBefore))) throw Killed{};
  // The exchange goes on while the engine waits: orders due by now settle.
  settle_slow_orders();
  // An attempt values the account at the books it reads: a run confirmed on this pass after it
  // read them again (its sales filled since, or the last attempt failed) judged at these prices.
  if (request.method == HttpMethod::Get && path == "/api/v5/market/books") {
    const std::string query = request.path.substr(path.size());
    const size_t at = query.find("instId=");
    if (at != std::string::npos) {
      const std::string inst_id = query.substr(at + 7, query.find('&', at) - at - 7);
      if (const auto symbol = symbol_of_inst(inst_id)) asks_at_order_[*symbol] = ask(*symbol);
    }
  }
  // An order is sent from here on, whatever becomes of it.
  std::optional<Json> order;
  if (order_post) {
    user_cash_since_order_ = 0;
    freed_since_order_ = 0;
    sold_since_order_.clear();
    for (const auto& [symbol, l] : listings_) asks_at_order_[symbol] = ask(symbol);
    auto body = parse_json(request.body);
    if (!body || !body->is_object()) fail("orders-are-well-formed", "order body: " + request.body);
    check_order(request, *body);
    order = std::move(*body);
  }
  if (faults_) {
    const double u = unit();
    if (u < kServerError + kTooMany + kTimeout && order_post)
      note_order("  not taken: 5xx/429/timeout");
    if (u < kServerError)
      return okx::TransportResponse{503, "<html>503 Service Unavailable</html>"};
    if (u < kServerError + kTooMany)
      return okx::TransportResponse{429, R"({"msg":"Too Many Requests","code":"50011"})"};
    if (u < kServerError + kTooMany + kTimeout)
      return std::unexpected(okx::TransportError::http("Operation timed out after 10000 ms"));
  }
  std::optional<std::string> symbol;
  bool buy = false;
  std::optional<SlowOrder> slow;
  double cost = 0;
  std::string cl;
  if (order_post) {
    const Json* body = &*order;
    cl = body->value("clOrdId", std::string());
    symbol = symbol_of_inst(body->value("instId", std::string()));
    buy = body->value("side", std::string()) == "buy";
    const double sz = std::stod(body->value("sz", std::string("0")));
    cost = body->value("tgtCcy", std::string()) == "quote_ccy" ? sz : sz * ask(*symbol);
    FillScript script = FillScript::at_once();
    std::string fate = "filled";
    if (faults_) {
      const double u = unit();
      double edge = kCancelled;
      auto refuse = [&](const char* code, const char* msg) {
        note_order(fmt::format("  refused {}", code));
        return okx::TransportResponse{
            200,
            fmt::format(R"({{"code":"1","msg":"All operations failed","data":[{{"clOrdId":"{}",)"
                        R"("ordId":"","sCode":"{}","sMsg":"{}","tag":"","ts":"1"}}]}})",
                        cl, code, msg)};
      };
      if (u < edge) {
        script = FillScript::canceled();
        fate = "cancelled";
      } else if (u < (edge += kRefused51008)) {
        return refuse("51008", "Order failed. Insufficient balance");
      } else if (u < (edge += kRefusedOther)) {
        static const char* const kCodes[] = {"51001", "51004", "51020", "51116", "51131"};
        return refuse(kCodes[below(5)], "Order failed");
      } else if (u < (edge += kPartThenCancelled)) {
        const Listing& l = listings_.at(*symbol);
        const Decimal part =
            dec(fmt::format("{:.6f}", sz * between(0.1, 0.9))).floor_to_step(dec(l.lot));
        script = part > Decimal() ? FillScript::part_then_canceled(part) : FillScript::canceled();
        fate = "part " + decimal_text(part);
      } else if (u < (edge += kSlowSeconds)) {
        // Filled some seconds later: within the run's own polls, within the wait of the buys
        // for the sales, or after both.
        script = FillScript::stays_live();
        slow = SlowOrder{"", now() + std::chrono::seconds(2 + below(40)), false};
        fate = "filled seconds later";
      } else if (u < (edge += kSlowHours)) {
        script = FillScript::stays_live();
        slow = SlowOrder{"", now() + minutes(60 + static_cast<int>(below(29 * 60))), chance(0.1)};
        fate = slow->cancel ? "cancelled hours later" : "filled hours later";
      }
    }
    exchange_.set_fill_script(inst(*symbol), script);
    note_order("  " + fate);
  }

  auto reply = exchange_.handle(std::string(method_text(request.method)), request.path,
                                request.headers, request.body);
  if (!reply) return std::unexpected(okx::TransportError::http("Server returned nothing"));

  if (order_post) {
    auto answer = parse_json(reply->body);
    std::string ord_id;
    if (answer && answer->is_object() && answer->value("code", std::string()) == "0") {
      const Json& data = (*answer)["data"];
      if (data.is_array() && !data.empty()) ord_id = data[0].value("ordId", std::string());
    }
    if (!ord_id.empty()) {
      run_orders_[ord_id] = RunOrder{cl, *symbol, buy, epoch_};
      if (slow) {
        slow->ord_id = ord_id;
        slow->buy = buy;
        slow_.push_back(*slow);
      }
      if (buy && cap_ && !exec_key_.empty()) {
        spent_ += cost;
        if (spent_ > room_ + room_slack_)
          broke("buys-within-cap",
                fmt::format("the run's buys spend {:.2f} where the cap {} leaves {:.2f} over the "
                            "strategy's holdings:{}",
                            spent_, decimal_text(*cap_), room_, room_book_));
      }
    } else {
      note_order("  refused by the exchange: " + reply->body.substr(0, 160));
    }
  }

  if (faults_ && chance(order_post ? kOrderReplyLost : kReplyLost)) {
    if (order_post) note_order("  reply lost");
    if (chance(0.25)) throw Killed{};
    return std::unexpected(okx::TransportError::http("Operation timed out after 10000 ms"));
  }
  if (faults_ && chance(kKillAfter)) throw Killed{};
  return okx::TransportResponse{static_cast<uint16_t>(reply->status), std::move(reply->body)};
}

// --- Checks after a cycle ---

void Sim::check_cause(const std::string& text) {
  // The simulated disk fails only at a kill, and a killed engine reports nothing: a stop that
  // blames the store names a cause the model never made (an engine that asks the store for what
  // it must refuse, such as a client order id it has used before).
  if (text.find("SQLite") != std::string::npos)
    fail("stops-name-their-cause", "a stop blames the store, which never failed: " + text);
}

void Sim::check_cycle(const std::string& trigger, const std::expected<CycleReport, CoreError>& r) {
  std::string code;
  std::string detail;
  bool awaiting = false;
  if (r) {
    const OutcomeReport report = map_run_outcome(r->outcome);
    code = std::string(report.code);
    detail = report.detail.value_or("");
    if (const auto* m = std::get_if<CycleOutcome::VerifyMismatch>(&r->outcome.value))
      awaiting = m->awaiting.has_value();
  } else {
    code = r.error().is<CoreError::UnrecoveredIntent>() ? "recovery_required" : "error";
    detail = r.error().text();
    awaiting = engine_->awaiting_sales().has_value();
  }
  trace(fmt::format("{} run: {} {}", trigger, code, detail));
  // Every state that stops runs names its cause.
  if (code != "idle" && code != "executed" && code != "already_executed" && detail.empty())
    fail("stops-name-their-cause", "the outcome " + code + " says nothing");
  check_cause(detail);
  // The run is judged under the cap it ran with, before the user acts on what the page says.
  if (r) {
    if (const auto* e = std::get_if<CycleOutcome::Executed>(&r->outcome.value)) check_done(*e);
  }
  // The page names the cap as what stops the run: the user raises it (removes it), always when
  // doing what the page says, sometimes otherwise.
  if (detail.find("운용 한도") != std::string::npos && cap_ && (!user_ || chance(0.3))) {
    cap_.reset();
    apply_cap();
    if (!user_) cap_removed_on_ = day_;
    trace("user: removes the cap the page named");
  }
  note_confirmed();
  offer(code, awaiting);
}

void Sim::check_done(const CycleOutcome::Executed& e) {
  // A run called done left no target short but those it names, within a lot or the minimum.
  const Published* a = nullptr;
  for (const Published& p : published_)
    if (p.hash == e.artifact_hash) a = &p;
  if (!a) fail("report-matches-model", "a run of an artifact never published: " + e.artifact_hash);
  last_run_ = *a;
  absorb(*a);
  // The cap the run ran with: a run confirmed on a later pass (its last order filled since) is
  // judged by the cap its attempt started under, not by one the user set since; it cut its buys
  // to the room it had then.
  const std::optional<Decimal> cap = cap_of_attempt_;
  // The total as the run valued it: free USDT and the targets (what it sold is USDT now; a symbol
  // it could not sell is judged at the end of the calm days).
  // At the prices the run last read (of its books, or at its last order), and without the cash
  // the user brought in since its last order: a run confirmed on a later pass is judged by what
  // it could see. A fresh attempt after the sales a run waited for filled reads the books again
  // and judges its targets at the new prices.
  auto ask_then = [this](const std::string& symbol) {
    auto it = asks_at_order_.find(symbol);
    return it == asks_at_order_.end() ? ask(symbol) : it->second;
  };
  // What a buy of the run that settled after its last order did not spend of the cash the
  // exchange held for it (filled below the ask it was taken at) is no cash the run had either: at
  // those asks the held cash is the holding bought, counted at them.
  const double seen_cash = std::max(0.0, usdt() - user_cash_since_order_ - freed_since_order_);
  double total = seen_cash;
  for (const auto& [symbol, w] : a->holdings) total += holding(symbol) * ask_then(symbol);
  if (cap) total = std::min(total, num(*cap));
  // A target named short of cash: the cash (within the cap) was not there at the run's end. What
  // the user brought in after the run's last order (paid in, sold by hand, freed from an order of
  // their own) is no cash the run had.
  // Under a cap the room is what the cap left over what the run held: what the user sold of it by
  // hand since the last order (a dropped symbol's remainder no order could take too) was held
  // while the run sized its buys, and the cap left no room for it then.
  double sold_by_hand = 0;
  for (const auto& [symbol, sold] : sold_since_order_) {
    if (!listings_.contains(symbol)) continue;
    sold_by_hand +=
        in_artifact(*a, symbol) ? sold.all * ask_then(symbol) : sold.runs_part * bid(symbol);
  }
  double affordable = seen_cash * 0.998;
  if (cap)
    affordable =
        std::min(affordable, std::max(0.0, num(*cap) - strategy_value(*a, true) - sold_by_hand));
  for (const CashShortfall& s : e.shortfalls) {
    if (!listings_.contains(s.symbol)) continue;
    const double missing = num(s.quantity) * ask_then(s.symbol);
    if (missing < affordable - 2 * lot_value(s.symbol) - 0.004 * total - 0.01) {
      std::string book;
      for (const auto& [t, l] : listings_)
        if (holding(t) > 0)
          book += fmt::format(" {}{} {:.4f} free {:.4f} share {:.4f} bid {} ask {};",
                              in_artifact(*a, t) ? "" : "(dropped)", t, holding(t), available(t),
                              run_share(t), bid(t), ask(t));
      broke("report-matches-model",
            fmt::format("run named {} short of cash by {:.2f} with {:.2f} to spend at its end "
                        "(usdt {:.2f}, the user's since the last order {:.2f}, freed by a buy "
                        "settled since {:.2f}, sold by hand since {:.2f}, cap {}):{}",
                        s.symbol, missing, affordable, usdt(), user_cash_since_order_,
                        freed_since_order_, sold_by_hand, cap ? decimal_text(*cap) : "-", book));
    }
  }
  for (const auto& [symbol, w] : a->holdings) {
    if (std::any_of(e.shortfalls.begin(), e.shortfalls.end(),
                    [&](const CashShortfall& s) { return s.symbol == symbol; }))
      continue;
    const double goal = std::stod(w) * total;
    const double value = holding(symbol) * ask_then(symbol);
    const double slack = 2 * lot_value(symbol) + 0.004 * total + 0.01;
    if (value < goal - slack) {
      std::string book = fmt::format("usdt {:.2f} cap {}", usdt(), cap ? decimal_text(*cap) : "-");
      for (const auto& [t, tw] : a->holdings)
        book += fmt::format(", {} w{} held {} (free {}) ask {} lot {} min {}", t, tw, holding(t),
                            available(t), ask(t), listings_.at(t).lot, listings_.at(t).min);
      broke("report-matches-model",
            fmt::format("run called done with {} at {:.2f} of a target {:.2f} (total {:.2f}; {})",
                        symbol, value, goal, total, book));
    }
  }
}

void Sim::check_journal(const std::string& when) {
  struct Row {
    std::string cl, symbol, side;
    std::optional<std::string> ord_id, filled, coin_fee;
  };
  std::map<std::string, Row> journal;  // by client order id
  {
    // Read as the next process would: a write the kill cut short is rolled back first. No kill is
    // struck while the model reads.
    const bool faults = faults_;
    faults_ = false;
    const std::string path = store::account_db_path(dir_.path() / "morvik.db", account_).string();
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      error = db ? sqlite3_errmsg(db) : "cannot open";
    } else {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(
              db, "SELECT cl_ord_id, symbol, side, ord_id, filled, coin_fee FROM run_order", -1,
              &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
      } else {
        auto text = [&](int i) -> std::optional<std::string> {
          if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
          return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        };
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
          Row r{*text(0), *text(1), *text(2), text(3), text(4), text(5)};
          journal[r.cl] = r;
        }
        if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    faults_ = faults;
    // A store created by a run never started (killed at its first write) has no journal yet.
    if (!error.empty() && !run_orders_.empty())
      fail("journal-agrees-with-exchange", when + ": the journal cannot be read: " + error);
  }
  exchange_.with_account([&](FakeAccount& a) {
    for (const auto& [ord_id, o] : run_orders_) {
      if (!journal.contains(o.cl_ord_id))
        broke("journal-agrees-with-exchange",
              fmt::format("{}: the exchange took {} ({} {} {}) that the journal does not hold",
                          when, o.cl_ord_id, ord_id, o.buy ? "buy" : "sell", o.symbol));
    }
    for (const auto& [cl, r] : journal) {
      if (!r.filled) continue;  // its end not known yet: read back by its id when needed
      const auto taken = a.client_ids.find(cl);
      if (taken == a.client_ids.end()) {
        if (num(dec(*r.filled)) != 0)
          broke("journal-agrees-with-exchange",
                fmt::format("{}: the journal has {} ({} {}) filled {}, an order the exchange never "
                            "took",
                            when, cl, r.side, r.symbol, *r.filled));
        continue;
      }
      const Json& view = a.orders[taken->second];
      const std::string state = view.value("state", std::string());
      const std::string acc = view.value("accFillSz", std::string("0"));
      if (state == "live" || state == "partially_filled" || !(dec(acc) == dec(*r.filled)) ||
          (r.ord_id && *r.ord_id != taken->second))
        broke("journal-agrees-with-exchange",
              fmt::format("{}: the journal has {} ({} {}) ended filled {} (order id {}), the "
                          "exchange {} {} filled (order id {})",
                          when, cl, r.side, r.symbol, *r.filled, r.ord_id.value_or("-"), state, acc,
                          taken->second));
      // What a buy brought in is its fill less the fee taken of the coin: a fee the journal
      // holds is the exchange's.
      const std::string fee_ccy = view.value("feeCcy", std::string());
      const std::string fee =
          r.side == "buy" && fee_ccy == ccy(r.symbol) ? view.value("fee", std::string("0")) : "0";
      if (r.coin_fee && !(dec(*r.coin_fee) == dec(fee)))
        broke("journal-agrees-with-exchange",
              fmt::format("{}: the journal has {} ({} {}) with a fee of {} in the coin, the "
                          "exchange {}",
                          when, cl, r.side, r.symbol, *r.coin_fee, fee));
    }
  });
}

std::string Sim::last_intent_text() {
  const bool faults = faults_;
  faults_ = false;
  const std::string path = store::account_db_path(dir_.path() / "morvik.db", account_).string();
  std::string out = "-";
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "SELECT seq || ' ' || event || ' ' || targets_json FROM intent_log "
                         "WHERE event = 'INTENT' ORDER BY seq DESC LIMIT 1",
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  faults_ = faults;
  return out;
}

std::optional<std::string> Sim::last_confirmed_hash() {
  const bool faults = faults_;
  faults_ = false;
  const std::string path = store::account_db_path(dir_.path() / "morvik.db", account_).string();
  std::optional<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(
          db,
          "SELECT i.artifact_hash FROM intent_log i WHERE i.event = 'INTENT' AND NOT EXISTS "
          "(SELECT 1 FROM intent_abort a WHERE a.intent_seq = i.seq) AND EXISTS (SELECT 1 FROM "
          "intent_log r WHERE r.event = 'RECONCILED' AND r.artifact_hash = i.artifact_hash) "
          "ORDER BY i.seq DESC LIMIT 1",
          -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  faults_ = faults;
  return out;
}

void Sim::note_confirmed() { follow_confirmation(); }

void Sim::check_converged() {
  // After the calm days every intent has ended, the journal agrees with the exchange, and the
  // holdings are the targets.
  check_journal("at the end");
  follow_confirmation();
  auto store = store::Store::open_for_account(dir_.path() / "morvik.db", account_);
  if (!store) fail("intents-end", "store: " + store.error().text());
  auto open_runs = store->unreconciled_hashes();
  if (!open_runs) fail("intents-end", "store: " + open_runs.error().text());
  if (!open_runs->empty())
    broke("intents-end", fmt::format("{} runs still unconfirmed after the calm days: {}",
                                     open_runs->size(), open_runs->front()));
  const Published& a = published_.back();
  const double total = operating_total(a);
  // What the targets hold above their goals by less than one order of each is no sale's to free:
  // its cash is not there for the targets below theirs (a minimum of five lots leaves up to five
  // lots of a target above its goal).
  double locked = 0;
  for (const auto& [symbol, w] : a.holdings)
    locked +=
        std::clamp(holding(symbol) * ask(symbol) - std::stod(w) * total, 0.0, lot_value(symbol));
  for (const auto& [symbol, w] : a.holdings) {
    const double goal = std::stod(w) * total;
    const double value = holding(symbol) * ask(symbol);
    const double slack = 2 * lot_value(symbol) + 0.004 * total + 0.01;
    if (value > goal + slack || value < goal - slack - locked) {
      std::string book = fmt::format("usdt {:.2f}", usdt());
      for (const auto& [t, l] : listings_)
        if (holding(t) > 0)
          book += fmt::format("; {}{} {:.4f} free {:.4f} share {:.4f} bid {} ask {} lot {} min {}",
                              in_artifact(a, t) ? "" : "(dropped)", t, holding(t), available(t),
                              run_share(t), bid(t), ask(t), l.lot, l.min);
      broke("fault-free-days-reach-targets",
            fmt::format("{} at {:.2f} of a target {:.2f} (total {:.2f}) after the calm days: {}",
                        symbol, value, goal, total, book));
    }
  }
  for (const auto& [symbol, l] : listings_) {
    if (in_artifact(a, symbol)) continue;
    const double left = run_share(symbol);
    if (sellable(symbol, std::min(left, available(symbol))))
      broke("fault-free-days-reach-targets",
            fmt::format("{} {} bought by runs still held after the calm days, no longer a target",
                        symbol, left));
  }
}

// --- Days ---

void Sim::run_day(bool calm) {
  const UtcTime midnight = day_start(day_);
  std::vector<std::pair<int, std::function<void()>>> events;  // by minute of the day
  // The calm days' market stands still: the engine trades toward the weights only when an
  // artifact comes, so the holdings are judged at the prices its run read.
  if (!calm) {
    events.emplace_back(0, [this] {
      move_prices();
      change_instruments();
    });
  }
  if (calm && day_ == config_.days) events.emplace_back(1, [this] { calm_start(); });
  // The page says a target the cap kept from buying is bought at the next rebalance once the cap
  // is raised or removed: on the calm days, the signal's next artifact (the same weights) comes
  // the day after the user did so.
  const bool next_rebalance = calm && cap_removed_on_ && *cap_removed_on_ < day_;
  if (published_.empty() || (calm && day_ == config_.days) || next_rebalance ||
      (!calm && chance(kPublish))) {
    if (next_rebalance) cap_removed_on_.reset();
    events.emplace_back(480, [this, calm] {
      publish(calm && !published_.empty() ? published_.back().holdings : random_holdings());
    });
  }
  if (!calm) {
    auto at_random = [&](double p, std::function<void()> act) {
      if (chance(p)) events.emplace_back(static_cast<int>(below(1440)), std::move(act));
    };
    at_random(kUserLimitOrder, [this] { user_limit_order(); });
    at_random(kUserCancel, [this] { user_cancel(); });
    at_random(kUserBuy, [this] { user_buy(); });
    at_random(kUserSell, [this] { user_sell(); });
    at_random(kPayIn, [this] {
      const double before = usdt();
      exchange_.move_available("USDT", dec(money(between(100, 5000))));
      user_cash_since_order_ += usdt() - before;
      trace("user: pays in");
    });
    at_random(kWithdraw, [this] {
      exchange_.move_available("USDT", dec(money(-usdt() * between(0.05, 0.3))));
      trace("user: withdraws");
    });
    at_random(kCapChange, [this] { change_cap(); });
    at_random(auto_on_ ? kAutoOff : kAutoOn, [this] {
      auto_on_ = !auto_on_;
      trace(auto_on_ ? "user: automation on" : "user: automation off");
    });
    at_random(kCloseProgram, [this] { close_program(); });
    at_random(kOtherTool, [this] { other_tool(); });
    for (auto it = tool_orders_.begin(); it != tool_orders_.end();) {
      if (it->first > day_) {
        ++it;
        continue;
      }
      exchange_.with_account([&](FakeAccount& acc) {
        for (const std::string& id : it->second) acc.orders[id]["state"] = "canceled";
      });
      it = tool_orders_.erase(it);
    }
  }
  for (int m : kPassMinutes) {
    events.emplace_back(m, [this] {
      if (open() && auto_on_) cycle("auto");
      if (!open()) engine_.reset();
    });
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });

  auto run_presses_until = [&](UtcTime t) {
    for (;;) {
      auto due =
          std::find_if(presses_.begin(), presses_.end(), [&](const Press& p) { return p.at <= t; });
      if (due == presses_.end()) return;
      const Press p = *due;
      presses_.erase(due);
      advance_to(p.at);
      settle_slow_orders();
      ++step_;
      press(p);
    }
  };
  for (auto& [minute, act] : events) {
    const UtcTime t = midnight + minutes(minute);
    run_presses_until(t);
    advance_to(t);
    settle_slow_orders();
    ++step_;
    act();
  }
  run_presses_until(midnight + hours(24) - minutes(1));
  exchange_.clear_requests();
}

SimResult Sim::run() {
  SimResult result;
  result.seed = config_.seed;
  try {
    setup();
    for (day_ = 0; day_ < config_.days; ++day_) run_day(false);
    for (int k = 0; k < kCalmDays; ++k, ++day_) run_day(true);
    check_converged();
  } catch (const Stop&) {
  }
  engine_.reset();
  StoreKill::set_chooser(nullptr);
  StoreKill::revive();
  result.days = config_.days;
  result.days_run = day_;
  result.steps = step_;
  result.cycles = cycles_;
  result.orders = orders_;
  result.restarts = restarts_;
  result.failure = failure_;
  return result;
}

}  // namespace

SimResult run_simulation(const SimConfig& config) {
  auto sim = std::make_unique<Sim>(config);
  return sim->run();
}

std::string replay_line(const SimResult& r) {
  if (!r.failure) return fmt::format("seed={} days={}: every rule held", r.seed, r.days);
  const SimFailure& f = *r.failure;
  return fmt::format(
      "seed={} day={} step={} rule={}: {} | last orders: {} | replay: scripts/simulate.sh "
      "--seed {} --days {}",
      r.seed, f.day, f.step, f.rule, f.detail, f.last_orders, r.seed, r.days);
}

}  // namespace morvik::core::sim
