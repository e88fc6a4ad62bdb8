// The account's simulation: one seed is one history.

#include "app/core/sim/simulator.h"

#include <gtest/gtest.h>

namespace morvik::core::sim {
namespace {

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
