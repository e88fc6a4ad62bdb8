// The account's simulation: one seed is one history.

#include "app/core/sim/simulator.h"

#include <gtest/gtest.h>

namespace morvik::core::sim {
namespace {

struct Known {
  uint64_t seed;
  int days;
  const char* rule;
};

void expect_every_rule_held(const Known& k) {
  SCOPED_TRACE(k.rule);
  SimConfig config;
  config.seed = k.seed;
  config.days = k.days;
  const SimResult r = run_simulation(config);
  EXPECT_FALSE(r.failure) << replay_line(r);
}

// Histories that broke a money rule before the engine kept a record of its runs' orders: a
// dropped symbol's sale took what the user bought by hand, or a dropped symbol the runs still held
// was neither sold nor valued, so the buys under a cap spent beyond it.
TEST(SimulatorTest, KnownHistoriesHoldEveryRule) {
  const Known known[] = {
      {9, 30, "run-sells-not-the-users"},
      {16, 20, "buys-within-cap"},
      {11, 120, "run-sells-not-the-users"},
  };
  for (const Known& k : known) expect_every_rule_held(k);
}

// Histories in which a dropped symbol's sale took what the user bought by hand of it: a symbol
// only runs stopped before their end held, sold whole (20, 5); the fee the exchange took of the
// bought coin counted as the runs' (1); what the last confirmed run left to sell, sold whole (36).
// And one in which the user sold of the runs' part by hand and bought some back (110): the
// purchase refills the runs' part before any of it is the user's own; but not once the store has
// confirmed a run that sold the symbol whole, though the pass that confirmed it was killed (150).
TEST(SimulatorTest, ADroppedSymbolsSaleTakesOnlyWhatTheRunsHold) {
  const Known known[] = {
      {20, 90, "run-sells-not-the-users"},    // held by stopped runs only
      {5, 90, "run-sells-not-the-users"},     // held by stopped runs only
      {1, 75, "run-sells-not-the-users"},     // the fee taken of the coin
      {36, 75, "run-sells-not-the-users"},    // left to sell by the confirmed run
      {110, 140, "run-sells-not-the-users"},  // sold of the runs' part by hand, then bought back
      {150, 215, "buys-within-cap"},          // bought back after a confirmed run sold it whole
  };
  for (const Known& k : known) expect_every_rule_held(k);
}

// A target the cap could not buy one order of is bought at the next rebalance once the user
// removes the cap, as the page says.
TEST(SimulatorTest, ATargetTheCapKeptIsBoughtAtTheNextRebalance) {
  expect_every_rule_held({6, 240, "fault-free-days-reach-targets"});
}

// Histories a run judged by its own read of the account, which the user changed before the store
// confirmed it: an open order of the user's holding a dropped symbol, cancelled after the run sold
// the rest (102), and a cap raised after the run's buys were cut to the old one (85). And one in
// which a fresh attempt, after the sales a run waited for filled, read the books at the day's new
// prices and found nothing to buy (186); and one in which the exchange changed it: a buy of the
// run's that filled hours later, below the ask it was taken at, gave back cash the run had not
// when it named a target short of cash (127). And one in which the user sold by hand, after the
// run's last order, a dropped symbol's remainder no order could take: under a cap it was held
// while the run cut its buys to the room, and the room its sale freed was not the run's (75).
// And one in which a run aborted after it sold of a dropped symbol beside an open order of the
// user's, which the user cancelled before the next run read the account: that run, the one the
// store confirmed, saw no order holding the symbol and left the runs' whole part to sell (188).
TEST(SimulatorTest, ARunIsJudgedByTheAccountItRead) {
  const Known known[] = {
      {102, 136, "buys-within-cap"},
      {85, 49, "report-matches-model"},
      {186, 189, "report-matches-model"},
      {127, 260, "report-matches-model"},     // a buy settled later, below its ask
      {75, 194, "report-matches-model"},      // a remainder sold by hand after the last order
      {188, 240, "run-sells-not-the-users"},  // an aborted run's sale saw the user's order
  };
  for (const Known& k : known) expect_every_rule_held(k);
}

// Histories in which a dropped symbol's remainder that no order can take (below one lot or the
// minimum) was valued as cash for the buys: the first bought above its goal, the last cut (64).
TEST(SimulatorTest, ARemainderNoOrderCanTakeIsNoCashForTheBuys) {
  const Known known[] = {
      {64, 365, "fault-free-days-reach-targets"},
  };
  for (const Known& k : known) expect_every_rule_held(k);
}

TEST(SimulatorTest, OneSeedIsOneHistory) {
  SimConfig config;
  config.seed = 7;
  config.days = 20;
  const SimResult a = run_simulation(config);
  const SimResult b = run_simulation(config);
  EXPECT_EQ(a.steps, b.steps);
  EXPECT_EQ(a.cycles, b.cycles);
  EXPECT_EQ(a.orders, b.orders);
  EXPECT_EQ(a.restarts, b.restarts);
  EXPECT_EQ(replay_line(a), replay_line(b));
}

}  // namespace
}  // namespace morvik::core::sim
