// What a run bought before it was aborted is the engine's to value and to sell, as what the last
// confirmed run holds is: the next runs carry it at weight zero when the strategy drops it, after
// a restart too (the exchange tells by the run's client-order-id prefix which of its orders
// bought). A run that bought nothing carries nothing, and what the user bought on their own after
// a confirmed run sold it stays the user's.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"
#include "brokers/okx/budget_cap.h"

namespace morvik::core::test {
namespace {

using morvik::test::FillScript;
using Symbols = std::vector<std::string>;

const std::string kXAAPL = okx::stock_token_inst_id("AAPL");
constexpr const char* kHistoryPath = "/api/v5/trade/orders-history";

// AAPL at 100, MSFT at 50, NVDA at 20 (lots of 1). The first run A1 (AAPL 1) is confirmed and
// leaves 10 AAPL and 210 USDT, with or without an operating limit of 1,000. A capped world then
// raises the limit to 1,210, so that the next run may pay for NVDA from the cash beside AAPL even
// while its own sale does not go through.
class AbortWorld {
 public:
  explicit AbortWorld(bool capped) : capped_(capped) {
    w.list("AAPL", "100", "100");
    w.list("MSFT", "50", "50");
    w.list("NVDA", "20", "20");
    w.set_usdt(capped ? "1210" : "1010");
    restart();
    a1 = publish({{"AAPL", "1"}}, std::nullopt, "2024-03-05");
    auto r = cycle("2024-03-05");
    EXPECT_EQ(outcome_code(r), "executed");
    if (!capped) w.set_usdt("210");  // paid in after the run
    EXPECT_EQ(w.holding("AAPL"), dec("10"));
    EXPECT_EQ(w.exchange.holding("USDT"), dec("210"));
    if (capped) set_cap("1210");
  }

  void set_cap(const char* cap) {
    cap_ = dec(cap);
    engine->set_budget_cap(*okx::BudgetCap::of(cap_));
  }
  Decimal cap() const { return cap_; }

  void restart() {
    engine.reset();
    engine.emplace(w.must_engine(&hook));
    if (capped_) engine->set_budget_cap(*okx::BudgetCap::of(cap_));
  }
  std::expected<CycleReport, CoreError> cycle(const std::string& day) {
    auto r = engine->run_cycle(at((day + "T09:00:00+00:00").c_str()));
    EXPECT_EQ(engine->phase(), RunPhase::Idle);
    return r;
  }
  std::string publish(std::vector<std::pair<std::string, std::string>> holdings,
                      std::optional<std::string> prev, const std::string& day) {
    return w.publish(EngineWorld::artifact_spec(std::move(holdings), std::move(prev), day, day));
  }
  Symbols targets_of(const std::string& hash) {
    Symbols out;
    const auto targets = *w.open_store().intent_targets(hash);
    for (const auto& t : targets) out.push_back(t.symbol + "=" + t.target_weight.to_string());
    return out;
  }
  // What the account holds in stock tokens, at the book's prices.
  Decimal stock_value() const {
    Decimal sum;
    for (const auto& [symbol, price] : {std::pair{"AAPL", "100"}, {"MSFT", "50"}, {"NVDA", "20"}})
      sum = *sum.add(*w.holding(symbol).mul(dec(price)));
    return sum;
  }
  // The (only) live order of the instrument fills at its next state query.
  void fill_live_order(const std::string& inst_id) {
    w.exchange.with_account([&](FakeAccount& a) {
      for (auto& [id, order] : a.taken)
        if (order.inst_id == inst_id) order.script = FillScript::after_polls(0);
    });
  }

  EngineWorld w;
  std::optional<RebalanceRunner> engine;
  HookedTransport* hook = nullptr;
  std::string a1;

 private:
  bool capped_;
  Decimal cap_ = dec("1000");
};

// A2 (AAPL 0.5 / NVDA 0.5) sells AAPL and buys 10 NVDA with the 210 USDT there are, but is never
// confirmed: its sale is cancelled and the user resets it with the retry, or its sale is slow and
// the engine's own continuation aborts it once the sale has filled. The newer A3 (MSFT 1) sells
// the NVDA as well as A1's AAPL, values it within the operating limit, and so does an engine
// built afresh in between. Once A3 is confirmed, NVDA that the user buys again is the user's.
TEST(RunnerAbortedRunsTest, WhatAnAbortedRunBoughtIsSoldWhenTheStrategyDropsIt) {
  enum class Abort { UserRetryAfterCancelledSale, ContinuationAfterSlowSale };
  const struct {
    const char* name;
    Abort abort;
    bool capped;
    bool restart;
  } cases[] = {
      {"retry after a cancelled sale", Abort::UserRetryAfterCancelledSale, false, false},
      {"retry after a cancelled sale, capped", Abort::UserRetryAfterCancelledSale, true, false},
      {"retry after a cancelled sale, restarted", Abort::UserRetryAfterCancelledSale, false, true},
      {"retry after a cancelled sale, capped and restarted", Abort::UserRetryAfterCancelledSale,
       true, true},
      {"continuation after a slow sale", Abort::ContinuationAfterSlowSale, false, false},
      {"continuation after a slow sale, capped", Abort::ContinuationAfterSlowSale, true, false},
      {"continuation after a slow sale, restarted", Abort::ContinuationAfterSlowSale, false, true},
      {"continuation after a slow sale, capped and restarted", Abort::ContinuationAfterSlowSale,
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AbortWorld x(c.capped);
    EngineWorld& w = x.w;
    const bool slow = c.abort == Abort::ContinuationAfterSlowSale;
    w.exchange.set_fill_script(kXAAPL, slow ? FillScript::stays_live() : FillScript::canceled());
    const std::string a2 = x.publish({{"AAPL", "0.5"}, {"NVDA", "0.5"}}, x.a1, "2024-03-06");
    EXPECT_EQ(outcome_code(x.cycle("2024-03-06")), "verify_mismatch");
    ASSERT_EQ(w.holding("NVDA"), dec("10"));
    ASSERT_EQ(x.engine->pending(), std::vector<std::string>{a2});
    w.exchange.set_fill_script(kXAAPL, FillScript::at_once());
    // Paid in meanwhile: the limit, not the account, now bounds what the next run holds.
    if (c.capped) w.set_usdt("510");

    // The newer artifact, chained to the last confirmed run.
    const std::string a3 = x.publish({{"MSFT", "1"}}, x.a1, "2024-03-07");
    if (slow) {
      // The sale fills; the next pass aborts A2 and goes on to the latest artifact. Its first
      // instrument read fails, so that a restarted engine is the one to execute it.
      x.fill_live_order(kXAAPL);
      bool armed = false;
      if (c.restart) {
        x.hook->before = [&](uint64_t) {
          if (armed || *w.open_store().has_intent(a2)) return;
          armed = true;
          w.exchange.fail_path("/api/v5/public/instruments", Fault::respond(500, "down"), 1);
        };
      }
      auto r = x.cycle("2024-03-07");
      x.hook->before = nullptr;
      if (c.restart) {
        EXPECT_TRUE(armed);
        EXPECT_EQ(outcome_code(r), "broker_unavailable");
        x.restart();
      }
    } else {
      if (c.restart) x.restart();
      auto reset = x.engine->reset_unconfirmed_runs(at("2024-03-07T08:00:00+00:00"));
      ASSERT_TRUE(reset) << reset.error().text();
      EXPECT_EQ(*reset, 1u);
    }
    EXPECT_FALSE(*w.open_store().has_intent(a2)) << "aborted";
    if (!slow || c.restart) {
      auto r = x.cycle("2024-03-07");
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(outcome_code(r), "executed");
    }
    EXPECT_EQ(x.targets_of(a3), (Symbols{"MSFT=1", "AAPL=0", "NVDA=0"}));
    EXPECT_EQ(w.holding("NVDA"), Decimal()) << "sold with A1's AAPL";
    EXPECT_EQ(w.holding("AAPL"), Decimal());
    if (c.capped) {
      EXPECT_LE(x.stock_value(), x.cap()) << "within the operating limit";
    }
    EXPECT_TRUE(x.engine->pending().empty());

    // Confirmed, A3 is what is carried now: NVDA the user buys again is theirs.
    w.hold("NVDA", "5", "100");
    const std::string a4 = x.publish({{"MSFT", "0.5"}, {"AAPL", "0.5"}}, a3, "2024-03-08");
    auto r = x.cycle("2024-03-08");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(outcome_code(r), "executed");
    EXPECT_EQ(x.targets_of(a4), (Symbols{"MSFT=0.5", "AAPL=0.5"}));
    EXPECT_EQ(w.holding("NVDA"), dec("5"));
  }
}

// A2 (AAPL 0.5 / NVDA 0.5) buys 10 NVDA and is aborted; the user then buys 4 NVDA by hand. A3
// (MSFT 1) sells what A2 bought of NVDA, less the fee the exchange took of it in the coin (so that
// with a fee a lot's dust of A2's stays beside the user's), and leaves the user's 4 alone, with
// the same engine or one built afresh.
TEST(RunnerAbortedRunsTest, OfASymbolOnlyAnAbortedRunHeldNoMoreIsSoldThanTheRunBought) {
  const struct {
    const char* name;
    const char* fee_rate;
    bool restart;
    const char* left;  // NVDA after A3
  } cases[] = {
      {"no fee", "0", false, "4"},
      {"a fee in the coin", "0.001", false, "4.99"},
      {"a fee in the coin, restarted", "0.001", true, "4.99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AbortWorld x(false);
    EngineWorld& w = x.w;
    w.exchange.set_fee_rate(c.fee_rate);
    w.exchange.set_fill_script(kXAAPL, FillScript::canceled());
    const std::string a2 = x.publish({{"AAPL", "0.5"}, {"NVDA", "0.5"}}, x.a1, "2024-03-06");
    EXPECT_EQ(outcome_code(x.cycle("2024-03-06")), "verify_mismatch");
    const Decimal bought = w.holding("NVDA");
    ASSERT_EQ(bought, c.fee_rate == std::string("0") ? dec("10") : dec("9.99"));
    w.exchange.set_fill_script(kXAAPL, FillScript::at_once());
    auto reset = x.engine->reset_unconfirmed_runs(at("2024-03-07T08:00:00+00:00"));
    ASSERT_TRUE(reset) << reset.error().text();
    w.exchange.move_available(okx::stock_token_ccy("NVDA"), dec("4"));  // bought by hand
    if (c.restart) x.restart();

    const std::string a3 = x.publish({{"MSFT", "1"}}, x.a1, "2024-03-07");
    auto r = x.cycle("2024-03-07");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(outcome_code(r), "executed");
    EXPECT_EQ(x.targets_of(a3), (Symbols{"MSFT=1", "AAPL=0", "NVDA=0"}));
    EXPECT_EQ(w.holding("NVDA"), dec(c.left));
    EXPECT_EQ(w.holding("AAPL"), Decimal());
  }
}

// The user holds 10 NVDA of their own. A2 (AAPL 0.5 / NVDA 0.5) is aborted without buying any:
// every order refused, or none sent (the balance read after its INTENT fails). A3 (MSFT 1) sells
// A1's AAPL and leaves the user's NVDA alone.
TEST(RunnerAbortedRunsTest, AnAbortedRunThatBoughtNothingCarriesNothingOfTheUsers) {
  enum class Abort { AllRefused, NoneSent };
  const struct {
    const char* name;
    Abort abort;
    bool restart;
  } cases[] = {
      {"every order refused", Abort::AllRefused, false},
      {"every order refused, restarted", Abort::AllRefused, true},
      {"no order sent", Abort::NoneSent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AbortWorld x(true);
    EngineWorld& w = x.w;
    w.hold("NVDA", "10", "200");
    const std::string a2 = x.publish({{"AAPL", "0.5"}, {"NVDA", "0.5"}}, x.a1, "2024-03-06");
    if (c.abort == Abort::AllRefused) {
      w.exchange.fail_request("POST", kOrderPath, order_refusal());
      EXPECT_EQ(outcome_code(x.cycle("2024-03-06")), "orders_not_submitted");
    } else {
      // The first balance read once the INTENT is on disk fails: nothing was sent.
      bool armed = false;
      x.hook->before = [&](uint64_t) {
        if (armed || !*w.open_store().has_intent(a2)) return;
        armed = true;
        w.exchange.fail_request("GET", "/api/v5/account/balance", Fault::respond(500, "down"), 1);
      };
      EXPECT_EQ(outcome_code(x.cycle("2024-03-06")), "broker_unavailable");
      x.hook->before = nullptr;
      EXPECT_TRUE(armed);
    }
    w.exchange.clear_faults();
    EXPECT_FALSE(*w.open_store().has_intent(a2)) << "aborted";
    EXPECT_EQ(w.holding("NVDA"), dec("10"));

    if (c.restart) x.restart();
    const std::string a3 = x.publish({{"MSFT", "1"}}, x.a1, "2024-03-07");
    auto r = x.cycle("2024-03-07");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(outcome_code(r), "executed");
    EXPECT_EQ(x.targets_of(a3), (Symbols{"MSFT=1", "AAPL=0"}));
    EXPECT_EQ(w.holding("NVDA"), dec("10")) << "the user's own";
    EXPECT_EQ(w.holding("AAPL"), Decimal());
  }
}

// A2 bought 10 NVDA and was reset by the user; then the exchange stops listing NVDA. While the
// exchange cannot tell which orders of NVDA were A2's, the newer A3 places no order and says why,
// and A2 is not executed again; once the exchange answers that it does not know the instrument,
// A3 goes on without NVDA (which nothing could sell). A2 itself, retried with NVDA no longer
// listed, is refused before any order.
TEST(RunnerAbortedRunsTest, AnAbortedRunWhoseSymbolIsGoneIsNamedAndNeverBoughtTwice) {
  for (const bool newer : {true, false}) {
    SCOPED_TRACE(newer ? "a newer artifact" : "the aborted artifact again");
    AbortWorld x(true);
    EngineWorld& w = x.w;
    w.exchange.set_fill_script(kXAAPL, FillScript::canceled());
    const std::string a2 = x.publish({{"AAPL", "0.5"}, {"NVDA", "0.5"}}, x.a1, "2024-03-06");
    EXPECT_EQ(outcome_code(x.cycle("2024-03-06")), "verify_mismatch");
    ASSERT_EQ(w.holding("NVDA"), dec("10"));
    w.exchange.set_fill_script(kXAAPL, FillScript::at_once());
    x.restart();
    ASSERT_TRUE(x.engine->reset_unconfirmed_runs(at("2024-03-07T08:00:00+00:00")));
    w.exchange.with_account([](FakeAccount& a) {
      a.instruments.erase(okx::stock_token_inst_id("NVDA"));
      return a.books.erase(okx::stock_token_inst_id("NVDA"));
    });
    const size_t posts = w.order_posts();
    if (!newer) {
      auto r = x.cycle("2024-03-07");
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(outcome_code(r), "broker_unavailable");
      EXPECT_NE(map_run_outcome(r->outcome).detail->find("NVDA"), std::string::npos)
          << *map_run_outcome(r->outcome).detail;
      EXPECT_EQ(w.order_posts(), posts);
      EXPECT_FALSE(*w.open_store().has_intent(a2));
      continue;
    }
    const std::string a3 = x.publish({{"MSFT", "1"}}, x.a1, "2024-03-07");
    // A2 as a program that kept no journal of its orders wrote it: only the exchange's history
    // can tell what it bought.
    raw_sql(w, "DELETE FROM run_order; DELETE FROM run_journal");
    // The history cannot be read for a while: nothing is recorded or placed, and A2 is not
    // executed again.
    w.exchange.fail_request("GET", kHistoryPath, Fault::respond(500, "down"), 1);
    auto r = x.cycle("2024-03-07");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(outcome_code(r), "broker_unavailable");
    EXPECT_EQ(map_run_outcome(r->outcome).detail,
              "중단된 이전 실행이 NVDA을(를) 샀는지 거래소에서 확인하지 못해 주문하지 않음 — 잠시 "
              "뒤 다시 시도하세요: 브로커 HTTP 오류 500: down");
    EXPECT_EQ(w.order_posts(), posts);
    EXPECT_FALSE(*w.open_store().has_intent(a3)) << "nothing recorded";
    EXPECT_FALSE(*w.open_store().has_intent(a2)) << "not executed again";
    EXPECT_TRUE(x.engine->pending().empty());

    // The exchange no longer knows the instrument at all: nothing of it could be sold or valued,
    // and which orders were the run's cannot be told. It is not carried, and the run goes on
    // instead of waiting for an answer that will not come.
    w.exchange.fail_request("GET", kHistoryPath,
                            Fault::respond(200, R"({"code":"51001","msg":"Instrument ID does not )"
                                                R"(exist","data":[]})"));
    auto again = x.cycle("2024-03-07");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(outcome_code(again), "executed");
    EXPECT_EQ(x.targets_of(a3), (Symbols{"MSFT=1", "AAPL=0"}));
    EXPECT_EQ(w.holding("NVDA"), dec("10")) << "not listed: nothing could sell it";
    EXPECT_EQ(w.holding("AAPL"), Decimal());
    EXPECT_FALSE(*w.open_store().has_intent(a2)) << "not executed again";
    size_t nvda_orders = 0;
    for (const auto& o : w.exchange.taken_orders())
      if (o.inst_id == okx::stock_token_inst_id("NVDA")) ++nvda_orders;
    EXPECT_EQ(nvda_orders, 1u) << "A2's buy alone";
  }
}

// The shared start of the journal's cases: A2 (AAPL 0.5 / NVDA 0.5) has its AAPL sale cancelled by
// the exchange, buys 10 NVDA with the 210 USDT paid in, and stays unconfirmed.
std::string run_a2_unconfirmed(AbortWorld& x) {
  EngineWorld& w = x.w;
  w.exchange.set_fill_script(kXAAPL, FillScript::canceled());
  const std::string a2 = x.publish({{"AAPL", "0.5"}, {"NVDA", "0.5"}}, x.a1, "2024-03-06");
  EXPECT_EQ(outcome_code(x.cycle("2024-03-06")), "verify_mismatch");
  EXPECT_EQ(w.holding("NVDA"), dec("10"));
  EXPECT_EQ(x.engine->pending(), std::vector<std::string>{a2});
  w.exchange.set_fill_script(kXAAPL, FillScript::at_once());
  return a2;
}

size_t sells_of(const EngineWorld& w, const std::string& inst_id, size_t from = 0) {
  const auto orders = w.exchange.taken_orders();
  size_t n = 0;
  for (size_t i = from; i < orders.size(); ++i)
    if (orders[i].inst_id == inst_id && orders[i].side == "sell") ++n;
  return n;
}

// What A2 bought is the engine's own record, however long ago: the user's retry eight days later,
// with a newer artifact A3 (MSFT 1) out and A2's buy gone from the exchange's seven-day order
// history, sells the 10 NVDA as a retry the next day does. And another tool's 1,000 finished orders
// on the instrument stand in the way of nothing, as 900 do not.
TEST(RunnerAbortedRunsTest, WhatAnAbortedRunBoughtIsSoldHoweverOldAndHoweverManyOtherOrders) {
  const struct {
    const char* name;
    const char* day;
    bool aged;
    int other_orders;
  } cases[] = {
      {"retried the next day", "2024-03-07", false, 0},
      {"retried eight days later", "2024-03-14", true, 0},
      {"900 orders of another tool", "2024-03-07", false, 900},
      {"1,000 orders of another tool", "2024-03-07", false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AbortWorld x(false);
    EngineWorld& w = x.w;
    run_a2_unconfirmed(x);
    if (c.aged) {
      EXPECT_GT(w.exchange.age_out_of_history(), 0u);
    }
    if (c.other_orders > 0)
      w.exchange.add_finished_orders(okx::stock_token_inst_id("NVDA"), c.other_orders, "grid");
    const std::string a3 = x.publish({{"MSFT", "1"}}, x.a1, c.day);
    auto reset =
        x.engine->reset_unconfirmed_runs(at((std::string(c.day) + "T08:00:00+00:00").c_str()));
    ASSERT_TRUE(reset) << reset.error().text();
    EXPECT_EQ(*reset, 1u);
    auto r = x.cycle(c.day);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(outcome_code(r), "executed") << map_run_outcome(r->outcome).detail.value_or("");
    EXPECT_EQ(x.targets_of(a3), (Symbols{"MSFT=1", "AAPL=0", "NVDA=0"}));
    EXPECT_EQ(w.holding("NVDA"), Decimal()) << "A2's purchase, sold";
    EXPECT_EQ(w.holding("AAPL"), Decimal());
    EXPECT_TRUE(x.engine->pending().empty());
  }
}

// A2 reset; A3 (MSFT 1) sells A2's 10 NVDA in full, but its own AAPL sale is cancelled, so that A3
// stays unconfirmed until the user resets it too. The user buys 5 NVDA by hand meanwhile: the next
// artifact leaves them alone, as it does when A3 was confirmed.
TEST(RunnerAbortedRunsTest, WhatTheUserBuysBackAfterAnUnconfirmedRunSoldItStaysTheirs) {
  for (const bool a3_confirmed : {true, false}) {
    SCOPED_TRACE(a3_confirmed ? "A3 confirmed" : "A3 unconfirmed and reset");
    AbortWorld x(false);
    EngineWorld& w = x.w;
    run_a2_unconfirmed(x);
    ASSERT_TRUE(x.engine->reset_unconfirmed_runs(at("2024-03-07T08:00:00+00:00")));
    if (!a3_confirmed) w.exchange.set_fill_script(kXAAPL, FillScript::canceled());
    const std::string a3 = x.publish({{"MSFT", "1"}}, x.a1, "2024-03-07");
    auto r3 = x.cycle("2024-03-07");
    ASSERT_TRUE(r3) << r3.error().text();
    EXPECT_EQ(outcome_code(r3), a3_confirmed ? "executed" : "verify_mismatch");
    EXPECT_EQ(x.targets_of(a3), (Symbols{"MSFT=1", "AAPL=0", "NVDA=0"}));
    ASSERT_EQ(w.holding("NVDA"), Decimal()) << "A2's 10 sold by A3";
    w.exchange.set_fill_script(kXAAPL, FillScript::at_once());

    w.hold("NVDA", "5", "100");  // bought by hand
    if (!a3_confirmed) {
      auto reset = x.engine->reset_unconfirmed_runs(at("2024-03-08T08:00:00+00:00"));
      ASSERT_TRUE(reset) << reset.error().text();
      EXPECT_EQ(*reset, 1u);
    }
    const size_t before = w.exchange.taken_orders().size();
    const std::string a4 =
        x.publish({{"MSFT", "0.5"}, {"AAPL", "0.5"}}, a3_confirmed ? a3 : x.a1, "2024-03-08");
    auto r = x.cycle("2024-03-08");
    ASSERT_TRUE(r) << r.error().text();
    // Whether the cash reaches all of AAPL's share or not: NVDA is what is at stake here.
    EXPECT_TRUE(outcome_code(r).starts_with("executed"))
        << outcome_code(r) << ": " << map_run_outcome(r->outcome).detail.value_or("");
    EXPECT_EQ(x.targets_of(a4), (Symbols{"MSFT=0.5", "AAPL=0.5"}));
    EXPECT_EQ(w.holding("NVDA"), dec("5")) << "the user's own";
    EXPECT_EQ(sells_of(w, okx::stock_token_inst_id("NVDA"), before), 0u);
  }
}

}  // namespace
}  // namespace morvik::core::test
