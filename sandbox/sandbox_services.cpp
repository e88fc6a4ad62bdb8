/*
 * Runs a fake exchange, signal server and maker site on loopback and lets a test steer them over
 * HTTP. The SandboxServices constructor loads a Seed into the fakes, then installs the control
 * routes and starts the control server last, so no route meets a half-seeded fake. The POST
 * handlers check their JSON body, act on the fakes, and answer with the new setting or the
 * artifact's hash, or with 400. run_fakes_process keeps one such object alive until it is told to
 * stop, and passes its description on through a file and standard output.
 */
#include "sandbox/sandbox_services.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "app/core/artifact.h"
#include "app/shell/strategy_catalog.h"
#include "base/crypto.h"
#include "base/decimal.h"
#include "base/time.h"

namespace morvik::test::sandbox {
namespace {

// Writes a sibling file with ".tmp" added and renames it over the target, so a reader waiting for
// the file does not catch it half written. The sibling sits in the target's own folder, which
// keeps the rename within one file system. False when opening, writing or renaming fails.
bool write_atomically(const std::string& path, const std::string& text) {
  // The path is taken as UTF-8 on every platform, as read_file in sandbox_main.cpp takes the same
  // file's path.
  const std::filesystem::path target(std::u8string(path.begin(), path.end()));
  std::filesystem::path tmp = target;
  tmp += u8".tmp";
  {
    // The inner block closes the stream before the rename: closing flushes the text, and Windows
    // normally refuses to rename a file that is still open.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << text << '\n')) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  return !ec;
}

constexpr const char* kOrderPath = "/api/v5/trade/order";
constexpr const char* kBalancePath = "/api/v5/account/balance";

// "TSLA" is held as currency "XTSLA" and trades as "XTSLA-USDT". Control requests name the bare
// symbol, so a handler must convert it here before it calls the exchange.
std::string token_ccy(const std::string& symbol) { return "X" + symbol; }
std::string token_inst(const std::string& symbol) { return "X" + symbol + "-USDT"; }

// The exchange's answer when it refuses an order outright (nothing is taken).
FakeReply order_refusal() {
  // The refusal is carried in the JSON, by the outer code "1" and the row's sCode; the "refuse"
  // mode sends this body with HTTP status 200.
  return okx_reply("1", "All operations failed",
                   Json::array({Json{{"clOrdId", ""},
                                     {"ordId", ""},
                                     {"sCode", "51008"},
                                     {"sMsg", "Order failed. Insufficient balance"}}}));
}

void answer(httplib::Response& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void bad_request(httplib::Response& res, const std::string& why) {
  answer(res, 400, OrderedJson{{"error", why}});
}

// A member of the wrong type counts as missing: {"mode": 5} gives the fallback, which the handlers
// then refuse like an unknown mode.
std::string text_member(const Json& body, const char* name, const std::string& fallback = "") {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The body of a control request as a JSON object, or nullopt after answering 400.
std::optional<Json> object_body(const httplib::Request& req, httplib::Response& res) {
  // An empty body is read as {}, so a POST without one gets the handler's own message about the
  // member it lacks, not a complaint about JSON.
  auto body = parse_json(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
  if (!body || !body->is_object()) {
    bad_request(res, "body is not a JSON object");
    return std::nullopt;
  }
  return std::move(*body);
}

// A catalog figure such as "+735.11%" or "7.41%" as a fraction (7.3511, 0.0741).
Decimal catalog_fraction(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  // Only a plus sign and a percent sign are stripped, so anything else that is not a number
  // throws. The constructor calls this through curve_body, so a bad catalog figure stops the
  // sandbox from starting.
  const auto percent = parse_decimal(text);
  if (!percent) throw std::logic_error("catalog figure is not a percentage");
  return *percent->div(Decimal::from_int(100));
}

// The strategy's backtest as the built-in catalog sums it up: quarterly points from 2023-07-01
// to 2026-07-01, starting at 1 and ending at 1 + the total return, rising in equal steps but for
// one quarter that falls by the maximum drawdown. So the chart of the whole period and the
// strategy's card give the same return and the same drawdown.
std::string curve_body(const shell::CatalogStrategy& strategy) {
  constexpr int kQuarters = 12;
  constexpr int kDipQuarter = 6;
  const Decimal total = catalog_fraction(strategy.total_return_pct);
  // The share of its value the strategy keeps through the dip: a drawdown of "7.41%" gives 1 -
  // 0.0741 = 0.9259.
  const Decimal keep = *Decimal::from_int(1).sub(catalog_fraction(strategy.max_drawdown_pct));
  const std::chrono::year_month_day start{std::chrono::year(2023), std::chrono::July,
                                          std::chrono::day(1)};
  OrderedJson points = OrderedJson::array();
  Decimal before_dip;
  for (int i = 0; i <= kQuarters; ++i) {
    // Multiplying before dividing makes the last point exact, as 12/12 of the total. With a total
    // of 7.3511, point 1 is 7.3511 / 12 cut to 0.6125, plus 1 = 1.6125, and point 12 is 8.3511.
    Decimal equity = total.mul(Decimal::from_int(i))
                         ->div(Decimal::from_int(kQuarters))
                         ->trunc_to_scale(4)
                         .add(Decimal::from_int(1))
                         .value();
    if (i == kDipQuarter - 1) before_dip = equity;
    // The dip is measured from the point just before it, the highest so far. In the same example
    // point 5 is 4.0629 and point 6 becomes 4.0629 * 0.9259 = 3.76183911. It is not cut to four
    // places, since that would shift the drawdown; point 7 is back on the straight line.
    if (i == kDipQuarter) equity = *before_dip.mul(keep);
    // Adding months keeps the day of the month, and the first exists in every month, so each step
    // gives a valid date.
    const Date day{std::chrono::sys_days(start + std::chrono::months(3 * i))};
    points.push_back(
        OrderedJson{{"as_of", date_text(day)}, {"equity", decimal_text(equity.normalized())}});
  }
  return OrderedJson{{"strategy_id", strategy.id}, {"points", std::move(points)}}.dump();
}

}  // namespace

// The weights of each strategy add up to 1. Each holding's symbol is also in the instrument list,
// which the constructor needs to give it a dollar value.
Seed default_seed() {
  Seed s;
  s.instruments = {
      {"AAPL", "0.01", "0.01", "190.00", "190.20"},
      {"MSFT", "0.01", "0.01", "410.10", "410.30"},
      {"NVDA", "0.001", "0.001", "880.00", "880.50"},
      {"TSLA", "0.01", "0.01", "175.40", "175.60"},
  };
  s.usdt = "1000";
  s.holdings = {{"AAPL", "10"}};
  s.strategies = {
      {"composite_equal_k10", {{"AAPL", "0.5"}, {"MSFT", "0.5"}}},
      {"value_tilt_k10", {{"AAPL", "0.2"}, {"TSLA", "0.4"}, {"NVDA", "0.4"}}},
      {"momentum_only_k10", {{"NVDA", "0.6"}, {"TSLA", "0.4"}}},
  };
  return s;
}

SandboxServices::SandboxServices(const Seed& seed) : instruments_(seed.instruments) {
  for (const auto& i : seed.instruments) {
    exchange_.add_instrument(token_inst(i.symbol), i.lot_sz, i.min_sz);
    exchange_.set_book(token_inst(i.symbol), i.bid, i.ask);
  }
  exchange_.set_balance("USDT", seed.usdt, "0", seed.usdt);
  for (const auto& [symbol, amount] : seed.holdings) {
    // A holding is valued at the bid: 10 AAPL at 190.00 make 1900 dollars. The text stays empty
    // for a symbol with no instrument. For a listed one, amount and bid must be valid decimals, as
    // the parse results are used unchecked.
    std::string usd;
    for (const auto& i : seed.instruments)
      if (i.symbol == symbol)
        usd = decimal_text(parse_decimal(amount)->mul(*parse_decimal(i.bid)).value_or(Decimal()));
    exchange_.set_balance(token_ccy(symbol), amount, "0", usd);
  }
  for (const auto& [id, holdings] : seed.strategies) {
    publish(id, holdings);
    // Only strategies in the built-in catalog get a curve, because its figures come from there;
    // any other id in the seed still gets its artifact.
    if (const auto* strategy = shell::find_strategy(id))
      signal_.set_curve(id, curve_body(*strategy));
  }
  install_control_routes();
  control_.start("sandbox control server");
}

// The control server stops first, while the fakes its handlers reach through this object still
// exist.
SandboxServices::~SandboxServices() { control_.stop(); }

// sandbox_main.cpp looks up exchange_url, signal_url, maker_url and artifact_public_key_hex by
// these names and refuses the file if one is missing or not a string, so a rename must be made in
// both places.
OrderedJson SandboxServices::describe() const {
  const auto& c = exchange_.credentials();
  return OrderedJson{{"exchange_url", exchange_.base_url()},
                     {"signal_url", signal_.url()},
                     {"maker_url", maker_.url()},
                     {"control_url", control_.url()},
                     {"artifact_public_key_hex", hex_lower(signal_.signer().public_key())},
                     {"api_key", c.api_key},
                     {"secret", c.secret},
                     {"passphrase", c.passphrase}};
}

// The returned hash is that of the payload as served, changed or not, so a test can pass it as
// prev_artifact_hash of the strategy's next artifact.
std::string SandboxServices::publish(
    const std::string& strategy_id,
    const std::vector<std::pair<std::string, std::string>>& holdings,
    std::optional<std::string> prev_artifact_hash, int effective_days_ago, bool tampered) {
  const Date today = utc_date(system_clock().now());
  // Days are counted in UTC. With effective_days_ago 1 the artifact is in force since yesterday,
  // and its as_of and generated_at fall on the day before that. A negative count puts the start in
  // the future.
  const Date effective = today - std::chrono::days(effective_days_ago);
  ArtifactSpec spec;
  spec.strategy_id = strategy_id;
  spec.effective_from = date_text(effective);
  spec.as_of = date_text(effective - std::chrono::days(1));
  spec.generated_at = date_text(effective - std::chrono::days(1)) + "T21:00:00+00:00";
  spec.holdings = holdings;
  spec.prev_artifact_hash = std::move(prev_artifact_hash);
  const std::string payload = artifact_payload(spec);
  if (!tampered) {
    signal_.set_artifact(strategy_id, payload);
    return core::compute_artifact_hash(payload);
  }
  // Signed as published, then changed on the way: the first weight gains a digit ("0.2" becomes
  // "0.21"), so the payload no longer matches its signature.
  const auto signature = signal_.signer().sign(payload);
  std::string changed = payload;
  // The search relies on the payload having no space around the colon. The next quote after the
  // key closes the weight, and the digit goes in just before it, so the result is still
  // well-formed JSON.
  const std::string key = "\"target_weight\":\"";
  const auto at = changed.find(key);
  if (at == std::string::npos) throw std::runtime_error("tampering needs a holding");
  changed.insert(changed.find('"', at + key.size()), "1");
  signal_.set_envelope(strategy_id, artifact_envelope(changed, signature));
  return core::compute_artifact_hash(changed);
}

OrderedJson SandboxServices::state() {
  OrderedJson orders = OrderedJson::array();
  for (const auto& o : exchange_.taken_orders())
    orders.push_back(OrderedJson{{"ord_id", o.ord_id},
                                 {"cl_ord_id", o.cl_ord_id},
                                 {"inst_id", o.inst_id},
                                 {"side", o.side},
                                 {"size", decimal_text(o.base_sz)}});
  // Counted from the request log and not from the taken orders, so a post that led to no order
  // still shows up, as does a repeated one.
  size_t order_posts = 0;
  for (const auto& r : exchange_.requests())
    if (r.method == "POST" && r.path == kOrderPath) ++order_posts;

  OrderedJson balances = OrderedJson::object();
  exchange_.with_account([&](FakeAccount& a) {
    for (const auto& [ccy, entry] : a.balances) {
      const auto amount = [&](const char* name) {
        // A missing or non-text balance becomes "0", and text that is not a number becomes zero,
        // so one odd entry does not break the whole document.
        const std::string t = text_member(entry, name, "0");
        return parse_decimal(t).value_or(Decimal());
      };
      const Decimal avail = amount("availBal");
      const Decimal frozen = amount("frozenBal");
      balances[ccy] = OrderedJson{{"available", decimal_text(avail)},
                                  {"frozen", decimal_text(frozen)},
                                  {"holding", decimal_text(avail.add(frozen).value_or(Decimal()))},
                                  {"eq_usd", text_member(entry, "eqUsd")}};
    }
  });

  OrderedJson instruments = OrderedJson::object();
  // Lot sizes and prices come from the seed's copy, not from the exchange's book.
  for (const auto& i : instruments_)
    instruments[i.symbol] = OrderedJson{{"inst_id", token_inst(i.symbol)},
                                        {"lot_sz", i.lot_sz},
                                        {"min_sz", i.min_sz},
                                        {"bid", i.bid},
                                        {"ask", i.ask}};

  // One copy of the log serves both the counts and the reports, so they agree with each other even
  // if requests arrive meanwhile.
  const auto signal_requests = signal_.requests();
  const auto count = [&](std::string_view path) {
    size_t n = 0;
    for (const auto& r : signal_requests)
      if (r.path == path) ++n;
    return n;
  };
  OrderedJson reports = OrderedJson::array();
  for (const auto& r : signal_requests)
    if (r.path == "/v1/client-error" || r.path == "/v1/feedback")
      reports.push_back(OrderedJson{{"path", r.path}, {"body", r.body}});
  OrderedJson maker_requests = OrderedJson::array();
  for (const auto& r : maker_.requests()) maker_requests.push_back(r.target);

  return OrderedJson{
      {"orders", std::move(orders)},
      {"order_posts", order_posts},
      {"balances", std::move(balances)},
      {"instruments", std::move(instruments)},
      {"signal", OrderedJson{{"artifact_requests", count("/v1/artifact/latest")},
                             {"authorize_requests", count("/oauth/authorize")},
                             {"token_requests", count("/oauth/token")},
                             {"reports", std::move(reports)}}},
      {"maker_requests", std::move(maker_requests)},
  };
}

void SandboxServices::install_control_routes() {
  auto& http = control_.http();
  http.Get("/state",
           [this](const httplib::Request&, httplib::Response& res) { answer(res, 200, state()); });

  http.Post("/exchange/orders", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    const std::string mode = text_member(*body, "mode");
    // Clearing first makes the modes replace each other instead of piling up, and leaves "normal"
    // with nothing more to do.
    exchange_.clear_faults();
    if (mode == "hold") {
      // Each order is taken and filled, and its answer held back until the sandbox stops: the
      // program waits on the first order of its run for as long as the test lets it live.
      exchange_.fail_request("POST", kOrderPath, Fault::wait(std::chrono::hours(1)));
    } else if (mode == "slow") {
      // Each order is taken and filled, and its answer comes after a pause: a run then lasts
      // long enough for the test to act in the middle of it.
      exchange_.fail_request("POST", kOrderPath, Fault::wait(std::chrono::milliseconds(2000)));
    } else if (mode == "refuse") {
      exchange_.fail_request("POST", kOrderPath, Fault::respond(200, order_refusal().body));
    } else if (mode != "normal") {
      return bad_request(res, "mode is normal, hold, slow or refuse");
    }
    answer(res, 200, OrderedJson{{"mode", mode}});
  });

  http.Post("/exchange/balance", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    // The balance answer comes after a pause (a slow exchange): a holdings query then holds the
    // engine long enough for the window to be looked at meanwhile. 0 answers at once again.
    const int delay_ms = body->value("delay_ms", -1);
    if (delay_ms < 0 || delay_ms > 14000) return bad_request(res, "delay_ms is 0 to 14000");
    exchange_.fail_request("GET", kBalancePath, Fault::wait(std::chrono::milliseconds(delay_ms)),
                           delay_ms > 0 ? -1 : 1);
    answer(res, 200, OrderedJson{{"delay_ms", delay_ms}});
  });

  http.Post("/exchange/fills", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    // How the exchange ends the orders of one symbol: filled at once, or cancelled (a market
    // order its price protection cancels).
    const std::string symbol = text_member(*body, "symbol");
    const std::string mode = text_member(*body, "mode");
    if (symbol.empty()) return bad_request(res, "symbol is missing");
    if (mode == "canceled") {
      exchange_.set_fill_script(token_inst(symbol), FillScript::canceled());
    } else if (mode == "at_once") {
      exchange_.set_fill_script(token_inst(symbol), FillScript::at_once());
    } else {
      return bad_request(res, "mode is at_once or canceled");
    }
    answer(res, 200, OrderedJson{{"symbol", symbol}, {"mode", mode}});
  });

  http.Post("/exchange/permissions", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    const std::string perm = text_member(*body, "perm");
    if (perm.empty()) return bad_request(res, "perm is missing");
    // The text replaces the account's whole permission list and is stored as given, so "read_only"
    // alone takes trading away.
    exchange_.with_account([&](FakeAccount& a) { a.config["perm"] = perm; });
    answer(res, 200, OrderedJson{{"perm", perm}});
  });

  http.Post("/signal/artifact", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    const std::string id = text_member(*body, "strategy_id");
    auto it = body->find("holdings");
    if (id.empty() || it == body->end() || !it->is_array())
      return bad_request(res, "strategy_id and holdings are needed");
    std::vector<std::pair<std::string, std::string>> holdings;
    // Weights must be JSON strings, as in ["AAPL", "0.5"]; a bare 0.5 is refused. The whole list
    // is checked before anything is published, so a bad entry leaves the current artifact in
    // place.
    for (const auto& h : *it) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
        return bad_request(res, "a holding is [symbol, weight]");
      holdings.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
    std::optional<std::string> prev;
    if (auto p = body->find("prev_artifact_hash"); p != body->end() && p->is_string())
      prev = p->get<std::string>();
    const int days_ago = body->value("effective_days_ago", 1);
    const bool tampered = body->value("tampered", false);
    // publish would throw here, having no weight to change; checking first turns that into a 400
    // with a reason.
    if (tampered && holdings.empty()) return bad_request(res, "tampering needs a holding");
    answer(res, 200,
           OrderedJson{{"hash", publish(id, holdings, std::move(prev), days_ago, tampered)}});
  });

  http.Post("/signal/access", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    const std::string mode = text_member(*body, "mode");
    if (mode == "refused") {
      // Every bearer token is refused and no refresh is granted: the session has ended.
      signal_.refuse_all_access(401);
      // Refusing bearer tokens alone would let the program refresh its way back in, so the token
      // endpoint has to refuse too. The -1 keeps this reply in force until the script is cleared.
      signal_.script_token_reply({400, R"({"error":"invalid_grant"})"}, -1);
    } else if (mode == "normal") {
      // Both halves of "refused" have to be undone; status 0 switches the refusal of bearer tokens
      // off.
      signal_.refuse_all_access(0);
      signal_.clear_token_script();
    } else {
      return bad_request(res, "mode is normal or refused");
    }
    answer(res, 200, OrderedJson{{"mode", mode}});
  });

  http.Post("/signal/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    if (text_member(*body, "mode") != "refuse_next") return bad_request(res, "mode is refuse_next");
    // The count of 1 spends the refusal on a single token request, unlike the lasting one of
    // /signal/access.
    signal_.script_token_reply({400, R"({"error":"invalid_grant"})"}, 1);
    answer(res, 200, OrderedJson{{"mode", "refuse_next"}});
  });
}

// Exit status 2 means a wrong command line, 1 a failure to start, serve or write the file, and 0 a
// requested stop.
int run_fakes_process(int argc, char** argv, long pid,
                      const std::function<std::string()>& wait_for_stop) {
  std::string out_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A final "--out" with no file after it falls through to the usage message. If the switch is
    // repeated, the last file counts.
    if (arg == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else {
      fmt::print(stderr, "usage: {} [--out FILE]\n", argv[0]);
      return 2;
    }
  }
  try {
    // Built inside the try so that a failed start is reported as a message and status 1. The
    // services live until this block ends, and so keep serving while wait_for_stop blocks.
    SandboxServices services;
    auto description = services.describe();
    description["pid"] = pid;
    const std::string text = description.dump();
    // The file is written before the line is printed, so whoever has read the line can already
    // open the file.
    if (!out_path.empty() && !write_atomically(out_path, text)) {
      fmt::print(stderr, "morvik-fakes: cannot write {}\n", out_path);
      return 1;
    }
    fmt::print("{}\n", text);
    // Standard output is usually buffered when it goes to a pipe; without the flush a waiting
    // parent might not see the line until the process ends.
    std::fflush(stdout);
    const std::string why = wait_for_stop();
    fmt::print(stderr, "morvik-fakes: stopping {}\n", why);
  } catch (const std::exception& e) {
    fmt::print(stderr, "morvik-fakes: {}\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace morvik::test::sandbox
