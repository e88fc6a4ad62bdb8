// morvik-simulate: runs the seeded simulation of one account for a range of seeds and prints one
// line per broken rule that replays it; exits 1 when any rule broke.
//   morvik-simulate --seeds N --days D [--seed S] [--first F] [--trace]
//   [--skip-rule R]... (by hand only: a rule not checked, said on every run)
// --seed S runs that one seed; otherwise seeds F .. F+N-1 (F = 1 unless given).

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app/core/sim/simulator.h"

int main(int argc, char** argv) {
  using morvik::core::sim::SimConfig;
  uint64_t seeds = 8;
  uint64_t first = 1;
  int days = 60;
  bool one = false;
  bool trace = false;
  std::set<std::string> skipped;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "{} needs a value\n", arg);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--seeds") {
      seeds = std::stoull(value());
    } else if (arg == "--days") {
      days = std::stoi(value());
    } else if (arg == "--seed") {
      first = std::stoull(value());
      one = true;
    } else if (arg == "--first") {
      first = std::stoull(value());
    } else if (arg == "--skip-rule") {
      skipped.insert(value());
    } else if (arg == "--trace") {
      trace = true;
    } else {
      fmt::print(stderr,
                 "usage: morvik-simulate --seeds N --days D [--seed S] [--first F] [--trace] "
                 "[--skip-rule R]\n");
      return 2;
    }
  }
  if (one) seeds = 1;
  for (const std::string& rule : skipped) fmt::print("!! rule not checked: {}\n", rule);
  const auto started = std::chrono::steady_clock::now();
  uint64_t failed = 0;
  uint64_t seed_days = 0;
  uint64_t cycles = 0;
  uint64_t orders = 0;
  uint64_t restarts = 0;
  for (uint64_t s = first; s < first + seeds; ++s) {
    SimConfig config;
    config.seed = s;
    config.days = days;
    config.trace = trace;
    config.skipped_rules = skipped;
    const auto r = morvik::core::sim::run_simulation(config);
    seed_days += static_cast<uint64_t>(r.days_run);
    cycles += r.cycles;
    orders += r.orders;
    restarts += r.restarts;
    if (r.failure) {
      ++failed;
      fmt::print("FAIL {}\n", morvik::core::sim::replay_line(r));
    } else if (trace || one) {
      fmt::print("ok {}\n", morvik::core::sim::replay_line(r));
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print(
      "simulated {} seeds x {} days (+ calm days): {} seed-days, {} cycles, {} orders, {} engine "
      "starts, {} failed; {:.1f} s, {:.1f} seed-days/s\n",
      seeds, days, seed_days, cycles, orders, restarts, failed, secs,
      secs > 0 ? static_cast<double>(seed_days) / secs : 0.0);
  return failed == 0 ? 0 : 1;
}
