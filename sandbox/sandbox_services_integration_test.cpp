// The sandbox's outside world as the run engine meets it: the seeded account and the signed
// artifacts carry a real engine to "executed", the control server reports exactly what the fake
// exchange holds and took, and each scripted fault gives the outcome the end-to-end road expects.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <map>
#include <string>

#include "app/core/runner.h"
#include "app/core/store/testing/store_fixtures.h"
#include "app/shell/strategy_catalog.h"
#include "base/decimal.h"
#include "base/secret.h"
#include "base/time.h"
#include "brokers/okx/testing/fake_exchange_credentials.h"
#include "sandbox/sandbox_services.h"

namespace morvik::test::sandbox {
namespace {

namespace okx = brokers::okx;
using core::RebalanceRunner;

Decimal dec(const std::string& text) { return *parse_decimal(text); }

class SandboxServicesTest : public testing::Test {
 protected:
  // POSTs a control request and expects it to be taken.
  Json control(const std::string& path, const Json& body) {
    auto r = client().Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return parse_json(r->body).value_or(Json());
  }
  Json state() {
    auto r = client().Get("/state");
    EXPECT_TRUE(r && r->status == 200);
    return r ? parse_json(r->body).value_or(Json()) : Json();
  }
  httplib::Client client() {
    return httplib::Client(services.describe()["control_url"].get<std::string>());
  }

  RebalanceRunner engine(const std::string& strategy, std::optional<std::string> cap) {
    const auto d = services.describe();
    auto http = okx::OkxHttpTransport::create(d["exchange_url"].get<std::string>());
    EXPECT_TRUE(http);
    okx::OkxBroker broker(std::move(*http),
                          okx::test::fake_exchange_credentials(services.exchange()), system_clock(),
                          sleeper);
    if (cap) broker.client.set_budget_cap(*okx::BudgetCap::of(dec(*cap)));
    auto signal = core::SignalClient::create(d["signal_url"].get<std::string>(),
                                             SecretString(services.signal().access_token()));
    EXPECT_TRUE(signal);
    signal->set_strategy(strategy);
    auto e = RebalanceRunner::create(dir / "morvik.db", std::move(broker), std::move(*signal),
                                     services.signal().signer().public_key(), account);
    EXPECT_TRUE(e) << (e ? "" : e.error().text());
    return std::move(*e);
  }

  static std::string code_of(const std::expected<core::CycleReport, core::CoreError>& r) {
    if (!r) return "error: " + r.error().text();
    return std::string(core::map_run_outcome(r->outcome).code);
  }

  SandboxServices services;
  NoSleeper sleeper;
  core::AccountMasked account{"fake-acct-1", "okx", "f***1", "okx-api-key"};
  core::store::test::TempDir dir{"morvik-sandbox"};
};

TEST_F(SandboxServicesTest, SeededRunReachesTargetsAndStateShowsTheExchange) {
  auto e = engine("value_tilt_k10", "2500");
  const Json before = state();
  ASSERT_EQ(code_of(e.run_cycle(system_clock().now())), "executed");

  const Json after = state();
  // What the control server reports is the exchange's own book of orders and balances.
  const auto taken = services.exchange().taken_orders();
  ASSERT_EQ(after["orders"].size(), taken.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(after["orders"][i]["inst_id"], taken[i].inst_id);
    EXPECT_EQ(dec(after["orders"][i]["size"]), taken[i].base_sz);
  }
  EXPECT_EQ(after["order_posts"], taken.size());
  for (const auto& [ccy, b] : after["balances"].items())
    EXPECT_EQ(dec(b["holding"]), services.exchange().holding(ccy)) << ccy;

  // One sell, then the two buys; each holding within one lot of weight x total / price, the total
  // being the capped value of the account before the run.
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].side, "sell");
  EXPECT_EQ(taken[0].inst_id, "XAAPL-USDT");
  const std::map<std::string, std::string> weights{
      {"AAPL", "0.2"}, {"TSLA", "0.4"}, {"NVDA", "0.4"}};
  Decimal total = dec(before["balances"]["USDT"]["holding"]);
  for (const auto& [sym, w] : weights) {
    const auto held = before["balances"].find("X" + sym);
    if (held != before["balances"].end())
      total = *total.add(*dec((*held)["holding"]).mul(dec(before["instruments"][sym]["ask"])));
  }
  total = std::min(total, dec("2500"));
  for (const auto& [sym, w] : weights) {
    const Json& inst = after["instruments"][sym];
    const Decimal target = *dec(w).mul(total)->div(dec(inst["ask"]));
    const Decimal held = dec(after["balances"]["X" + sym]["holding"]);
    EXPECT_LE(held.sub(target)->abs(), dec(inst["lot_sz"])) << sym;
  }
}

TEST_F(SandboxServicesTest, ScriptedFaultsGiveTheirOutcomes) {
  struct Case {
    const char* name;
    std::function<void()> script;
    const char* code;
    bool orders_taken;
  };
  const std::vector<Case> cases = {
      {"orders refused",
       [&] {
         control("/exchange/orders", {{"mode", "refuse"}});
       },
       "orders_not_submitted", false},
      {"tampered artifact",
       [&] {
         control("/signal/artifact", {{"strategy_id", "composite_equal_k10"},
                                      {"holdings", Json::array({Json::array({"AAPL", "0.5"}),
                                                                Json::array({"MSFT", "0.5"})})},
                                      {"tampered", true}});
       },
       "artifact_invalid", false},
      {"session refused",
       [&] {
         control("/signal/access", {{"mode", "refused"}});
       },
       "reauth_required", false},
      {"back to normal",
       [&] {
         control("/exchange/orders", {{"mode", "normal"}});
         control("/signal/access", {{"mode", "normal"}});
         control("/signal/artifact", {{"strategy_id", "composite_equal_k10"},
                                      {"holdings", Json::array({Json::array({"AAPL", "0.5"}),
                                                                Json::array({"MSFT", "0.5"})})}});
       },
       "executed", true},
  };
  auto e = engine("composite_equal_k10", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t orders_before = services.exchange().taken_orders().size();
    c.script();
    EXPECT_EQ(code_of(e.run_cycle(system_clock().now())), c.code);
    EXPECT_EQ(services.exchange().taken_orders().size() > orders_before, c.orders_taken);
  }
}

// A catalog figure ("+735.11%", "7.41%") as the number of percent it shows.
Decimal percent_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  return dec(std::string(text));
}

// A new user of the sandbox compares a strategy's card with its chart over the whole period: the
// curve the program fetches gives the card's total return and maximum drawdown, over the card's
// period 2023-07 to 2026-07.
TEST_F(SandboxServicesTest, CurvesAgreeWithTheCatalogFigures) {
  const auto d = services.describe();
  for (const auto& strategy : shell::kStrategyCatalog) {
    SCOPED_TRACE(std::string(strategy.id));
    auto signal = core::SignalClient::create(d["signal_url"].get<std::string>(),
                                             SecretString(services.signal().access_token()));
    ASSERT_TRUE(signal);
    auto fetched = signal->fetch_backtest_curve(strategy.id);
    ASSERT_TRUE(fetched) << fetched.error().text();
    ASSERT_TRUE(fetched->has_value());
    const auto& points = (*fetched)->points;
    ASSERT_GE(points.size(), 2u);
    EXPECT_EQ(date_text(points.front().as_of), "2023-07-01");
    EXPECT_EQ(date_text(points.back().as_of), "2026-07-01");

    const Decimal hundred = Decimal::from_int(100);
    const Decimal first = dec(points.front().equity);
    const Decimal total = *dec(points.back().equity).div(first)->sub(Decimal::from_int(1));
    EXPECT_EQ(decimal_text(total.mul(hundred)->normalized()),
              decimal_text(percent_of(strategy.total_return_pct).normalized()));

    Decimal peak = first;
    Decimal drawdown;
    for (const auto& p : points) {
      const Decimal equity = dec(p.equity);
      if (equity > peak) peak = equity;
      const Decimal fall = *peak.sub(equity)->div(peak);
      if (fall > drawdown) drawdown = fall;
    }
    EXPECT_EQ(decimal_text(drawdown.mul(hundred)->normalized()),
              decimal_text(percent_of(strategy.max_drawdown_pct).normalized()));
  }
}

TEST_F(SandboxServicesTest, PermissionsAndBadRequests) {
  control("/exchange/permissions", {{"perm", "read_only"}});
  EXPECT_EQ(services.exchange().with_account([](FakeAccount& a) { return a.config["perm"]; }),
            "read_only");
  for (const char* path : {"/exchange/orders", "/signal/access", "/signal/token"}) {
    auto r = client().Post(path, R"({"mode":"sideways"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << path;
  }
  auto r = client().Post("/signal/artifact", "[1,2]", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

}  // namespace
}  // namespace morvik::test::sandbox
