// The account's simulation: one seed is one history.

#include "app/core/sim/simulator.h"

#include <gtest/gtest.h>

namespace morvik::core::sim {
namespace {

// Histories that break a money rule on today's engine, in how it knows what its runs bought and
// sold: a dropped symbol's sale takes what the user bought by hand, or a dropped symbol the runs
// still hold is neither sold nor valued (so the buys under a cap spend beyond it, and the calm days
// end with it held). Enabled once the engine keeps a record of its runs' orders.
struct Known {
  uint64_t seed;
  int days;
  const char* rule;
};
const Known kKnown[] = {
    {9, 30, "run-sells-not-the-users"},
    {16, 20, "buys-within-cap"},
    {11, 120, "fault-free-days-reach-targets"},
};

TEST(SimulatorTest, DISABLED_KnownHistoriesHoldEveryRule) {
  for (const Known& k : kKnown) {
    SCOPED_TRACE(k.rule);
    SimConfig config;
    config.seed = k.seed;
    config.days = k.days;
    const SimResult r = run_simulation(config);
    EXPECT_FALSE(r.failure) << replay_line(r);
  }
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
