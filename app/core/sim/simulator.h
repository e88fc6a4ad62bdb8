#pragma once
// A seeded simulation of one account over many days: the real run engine, the real exchange
// adapter and a real SQLite store against the fake exchange (answered in-process), on time that
// moves only by hand, with one random source for the world, its faults and the user. The rules of
// the money are checked after every step from the simulation's own books; the first rule broken
// ends the simulation with one line that replays it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace morvik::core::sim {

struct SimConfig {
  uint64_t seed = 1;
  int days = 60;
  // Every step on stderr.
  bool trace = false;
  // Rules not checked (by hand only, to look past a known fault; every line says so).
  std::set<std::string> skipped_rules;
};

struct SimFailure {
  std::string rule;    // the rule's name
  std::string detail;  // what broke it
  int day = 0;
  uint64_t step = 0;
  std::string last_orders;  // the last order requests, oldest first
};

struct SimResult {
  uint64_t seed = 0;
  int days = 0;        // days asked for
  int days_run = 0;    // days simulated, the calm days at the end included
  uint64_t steps = 0;  // steps taken (cycles, the user's acts, the world's changes)
  uint64_t cycles = 0;
  uint64_t orders = 0;    // order requests the engine sent
  uint64_t restarts = 0;  // fresh engines built from the store after a kill or a closed program
  std::optional<SimFailure> failure;
};

SimResult run_simulation(const SimConfig& config);

// "seed=S days=D day=X step=Y rule=R: detail | last orders: ... | replay: scripts/simulate.sh
// --seed S --days D"
std::string replay_line(const SimResult& result);

}  // namespace morvik::core::sim
