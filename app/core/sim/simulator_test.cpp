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
  };
  for (const Known& k : known) expect_every_rule_held(k);
}

// Histories that still break a rule on today's engine, to enable once it is mended:
// - a symbol the runs carry at weight zero (the last confirmed run's target, or one it left to
//   sell) is sold whole, what the user bought of it by hand afterwards included;
// - a target the cap could not buy one order of is named with "raise or remove the cap and it is
//   bought", but the artifact is then executed and nothing buys it until the next one.
TEST(SimulatorTest, DISABLED_HistoriesTodaysEngineFails) {
  const Known known[] = {
      {11, 120, "run-sells-not-the-users"},
      {20, 90, "run-sells-not-the-users"},
      {6, 240, "fault-free-days-reach-targets"},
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
