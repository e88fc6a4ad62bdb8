// What a confirmed run left to sell is carried into the next runs at weight zero, and nothing else:
// the record of it is kept with the run in the store, so that neither a restart, nor a new engine,
// nor runs that were aborted in between change what is sold.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"

namespace morvik::core::test {
namespace {

using Symbols = std::vector<std::string>;
using Rows = std::vector<std::vector<std::string>>;

// One engine world with the engine the test drives; every engine built here has its transport
// hooked, so that a test can act between the requests of a run.
class CarryWorld {
 public:
  CarryWorld() {
    w.list("AAPL", "100", "100");
    w.list("MSFT", "50", "50");
    w.list("NVDA", "20", "20");
    w.list("TSLA", "10", "10");
    // Twice the operating limit: no buy is ever cut by the cash.
    w.set_usdt("2000");
    restart();
  }

  // The process ends and a new one builds its engine on the same store.
  void restart() {
    engine.reset();
    engine.emplace(w.must_engine(&hook));
    engine->set_budget_cap(*okx::BudgetCap::of(dec("1000")));
  }
  // The shell builds a new engine and puts it in place of the one it had (a new sign-in, a
  // changed subscription, a new key).
  void rebuild() {
    RebalanceRunner next = w.must_engine(&hook);
    *engine = std::move(next);
    engine->set_budget_cap(*okx::BudgetCap::of(dec("1000")));
  }

  std::expected<CycleReport, CoreError> cycle(const std::string& day) {
    auto r = engine->run_cycle(at((day + "T09:00:00+00:00").c_str()));
    EXPECT_EQ(engine->phase(), RunPhase::Idle);
    return r;
  }
  std::string publish(std::vector<std::pair<std::string, std::string>> holdings,
                      std::optional<std::string> prev, const std::string& day,
                      const std::string& as_of) {
    return w.publish(EngineWorld::artifact_spec(std::move(holdings), std::move(prev), day, as_of));
  }
  // Publishes and runs an artifact that is expected to execute; its hash.
  std::string run(std::vector<std::pair<std::string, std::string>> holdings,
                  std::optional<std::string> prev, const std::string& day,
                  const std::string& as_of) {
    const std::string h = publish(std::move(holdings), std::move(prev), day, as_of);
    auto r = cycle(day);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(outcome_code(r), "executed")
        << (r ? map_run_outcome(r->outcome).detail.value_or("") : "");
    return h;
  }

  Symbols targets_of(const std::string& hash) {
    Symbols out;
    const auto targets = *w.open_store().intent_targets(hash);
    for (const auto& t : targets) out.push_back(t.symbol + "=" + t.target_weight.to_string());
    return out;
  }
  Rows sql(const std::string& query) {
    return store::test::RawDb(store::account_db_path(w.db_path(), w.account)).rows(query);
  }
  Rows reconciled_rows(const std::string& hash) {
    return sql(
        "SELECT targets_json FROM intent_log WHERE event = 'RECONCILED' AND "
        "artifact_hash = '" +
        hash + "'");
  }
  size_t sells_of(const std::string& symbol) const {
    size_t n = 0;
    for (const auto& o : w.exchange.taken_orders())
      if (o.inst_id == okx::stock_token_inst_id(symbol) && o.side == "sell") ++n;
    return n;
  }
  void unlist(const std::string& symbol) {
    w.exchange.with_account(
        [&](FakeAccount& a) { return a.instruments.erase(okx::stock_token_inst_id(symbol)); });
  }

  EngineWorld w;
  std::optional<RebalanceRunner> engine;
  HookedTransport* hook = nullptr;
};

// MSFT is sold in full by a confirmed run, and the user buys some again on their own. NVDA is
// dropped by the same run while the exchange does not list it, so it stays held and the run
// records it as left to sell. Whatever comes between that run and the next one, the next run
// keeps NVDA at weight zero and never touches MSFT; once NVDA is listed again, after a restart,
// it is sold.
TEST(RunnerCarryTest, OnlyWhatTheConfirmedRunLeftToSellIsSoldLater) {
  enum class Between { Nothing, Restart, Rebuild, FailedBalanceRead, AllOrdersRefused };
  const struct {
    const char* name;
    Between between;
  } cases[] = {
      {"the same engine", Between::Nothing},
      {"a restart", Between::Restart},
      {"an engine rebuilt by the shell", Between::Rebuild},
      {"a failed balance read after the INTENT", Between::FailedBalanceRead},
      {"every order refused", Between::AllOrdersRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CarryWorld x;
    const std::string h1 = x.run({{"AAPL", "0.4"}, {"MSFT", "0.3"}, {"NVDA", "0.3"}}, std::nullopt,
                                 "2024-03-05", "2024-03-04");
    ASSERT_EQ(x.w.holding("MSFT"), dec("6"));
    ASSERT_EQ(x.w.holding("NVDA"), dec("15"));

    x.unlist("NVDA");
    const std::string h2 = x.run({{"AAPL", "1"}}, h1, "2024-03-06", "2024-03-05");
    EXPECT_EQ(x.targets_of(h2), (Symbols{"AAPL=1", "MSFT=0", "NVDA=0"}));
    EXPECT_EQ(x.w.holding("MSFT"), Decimal());
    EXPECT_EQ(x.w.holding("NVDA"), dec("15"));
    EXPECT_EQ(x.reconciled_rows(h2), (Rows{{R"([{"symbol":"NVDA","target_weight":"0"}])"}}));

    x.w.hold("MSFT", "4", "200");  // the user's own purchase
    const std::string h3 =
        x.publish({{"AAPL", "0.5"}, {"TSLA", "0.5"}}, h2, "2024-03-07", "2024-03-06");
    const size_t posts = x.w.order_posts();
    const size_t taken = x.w.exchange.taken_orders().size();
    switch (c.between) {
      case Between::Nothing:
        break;
      case Between::Restart:
        x.restart();
        break;
      case Between::Rebuild:
        x.rebuild();
        break;
      case Between::FailedBalanceRead: {
        // The first balance read once the INTENT is on disk fails: nothing was sent, so the
        // intent is aborted.
        bool armed = false;
        x.hook->before = [&](uint64_t) {
          if (armed || x.sql("SELECT 1 FROM intent_log WHERE artifact_hash = '" + h3 + "'").empty())
            return;
          armed = true;
          x.w.exchange.fail_request("GET", "/api/v5/account/balance", Fault::respond(500, "down"),
                                    1);
        };
        auto r = x.cycle("2024-03-07");
        x.hook->before = nullptr;
        EXPECT_TRUE(armed);
        EXPECT_EQ(outcome_code(r), "broker_unavailable");
        EXPECT_EQ(x.w.order_posts(), posts);
        break;
      }
      case Between::AllOrdersRefused: {
        x.w.exchange.fail_request("POST", kOrderPath, order_refusal());
        auto r = x.cycle("2024-03-07");
        x.w.exchange.clear_faults();
        EXPECT_EQ(outcome_code(r), "orders_not_submitted");
        EXPECT_EQ(x.w.exchange.taken_orders().size(), taken) << "nothing taken";
        break;
      }
    }
    if (c.between == Between::FailedBalanceRead || c.between == Between::AllOrdersRefused) {
      EXPECT_FALSE(*x.w.open_store().has_intent(h3)) << "aborted";
    }

    // The next run: NVDA is still left to sell (and still not listed), MSFT is the user's.
    auto r = x.cycle("2024-03-07");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(outcome_code(r), "executed");
    EXPECT_EQ(x.targets_of(h3), (Symbols{"AAPL=0.5", "TSLA=0.5", "NVDA=0"}));
    EXPECT_EQ(x.w.holding("MSFT"), dec("4"));
    EXPECT_EQ(x.w.holding("NVDA"), dec("15"));
    EXPECT_EQ(x.reconciled_rows(h3), (Rows{{R"([{"symbol":"NVDA","target_weight":"0"}])"}}));

    // Listed again, and the program restarted: the carried NVDA is sold, no more of it than the
    // runs left (the 3 the user buys meanwhile stay the user's); MSFT still is not.
    x.w.list("NVDA", "20", "20");
    x.w.hold("NVDA", "18", "300");
    x.restart();
    const std::string h4 =
        x.run({{"AAPL", "0.5"}, {"TSLA", "0.5"}}, h3, "2024-03-08", "2024-03-07");
    EXPECT_EQ(x.targets_of(h4), (Symbols{"AAPL=0.5", "TSLA=0.5", "NVDA=0"}));
    EXPECT_EQ(x.w.holding("NVDA"), dec("3"));
    EXPECT_EQ(x.reconciled_rows(h4), (Rows{{"[]"}}));

    // Sold: nothing is left to carry.
    const std::string h5 =
        x.run({{"AAPL", "0.5"}, {"TSLA", "0.5"}}, h4, "2024-03-09", "2024-03-08");
    EXPECT_EQ(x.targets_of(h5), (Symbols{"AAPL=0.5", "TSLA=0.5"}));

    EXPECT_EQ(x.w.holding("MSFT"), dec("4"));
    EXPECT_EQ(x.w.holding("NVDA"), dec("3"));
    EXPECT_EQ(x.sells_of("MSFT"), 1u) << "only the confirmed run's own sale";
    EXPECT_EQ(x.sells_of("NVDA"), 1u);
  }
}

// A store whose last run was confirmed by a program that kept no list of what was left to sell
// (its RECONCILED row holds "[]"): nothing is carried, even a symbol still held that the run had
// set out to sell. The program never sells on a guess.
TEST(RunnerCarryTest, ARunConfirmedWithoutAListLeavesNothingToCarry) {
  CarryWorld x;
  const std::string h1 = x.run({{"AAPL", "0.4"}, {"MSFT", "0.3"}, {"NVDA", "0.3"}}, std::nullopt,
                               "2024-03-05", "2024-03-04");
  x.unlist("NVDA");
  const std::string h2 = x.run({{"AAPL", "0.5"}, {"MSFT", "0.5"}}, h1, "2024-03-06", "2024-03-05");
  ASSERT_EQ(x.reconciled_rows(h2), (Rows{{R"([{"symbol":"NVDA","target_weight":"0"}])"}}));
  raw_sql(x.w, "UPDATE intent_log SET targets_json = '[]' WHERE event = 'RECONCILED'");

  x.w.list("NVDA", "20", "20");
  x.restart();
  const std::string h3 = x.run({{"AAPL", "0.5"}, {"MSFT", "0.5"}}, h2, "2024-03-07", "2024-03-06");
  EXPECT_EQ(x.targets_of(h3), (Symbols{"AAPL=0.5", "MSFT=0.5"}));
  EXPECT_EQ(x.w.holding("NVDA"), dec("15"));
  EXPECT_EQ(x.sells_of("NVDA"), 0u);
}

}  // namespace
}  // namespace morvik::core::test
