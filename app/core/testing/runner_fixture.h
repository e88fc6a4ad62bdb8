#pragma once
// The run engine's test fixture, shared by its integration tests: the engine end to end over
// loopback, with the real exchange adapter against the fake exchange, the real signal client
// against the fake signal server, and a real SQLite store in a temporary folder. Every pause
// goes to a NoSleeper.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/testing/engine_world.h"

namespace morvik::core::test {

inline UtcTime at(const char* text) { return *parse_rfc3339(text); }

// Runs one statement on the database file beside the engine's connection.
inline void raw_sql(const EngineWorld& w, const std::string& sql) {
  store::test::RawDb(store::account_db_path(w.db_path(), w.account)).exec(sql);
}

// The engine tests' market: AAPL at 100, MSFT at 50 and NVDA at 20 (lots of 1), and 1,010 USDT.
inline void stock(EngineWorld& w) {
  w.list("AAPL", "100", "100");
  w.list("MSFT", "50", "50");
  w.list("NVDA", "20", "20");
  w.set_usdt("1010");
}

class RunnerTest : public testing::Test {
 protected:
  void SetUp() override { stock(w); }

  // The world's engine, built once.
  RebalanceRunner& engine() {
    if (!engine_) engine_.emplace(w.must_engine());
    return *engine_;
  }
  void drop_engine() { engine_.reset(); }

  std::expected<CycleReport, CoreError> cycle(UtcTime now = test_now()) {
    auto r = engine().run_cycle(now);
    EXPECT_EQ(engine().phase(), RunPhase::Idle) << "every cycle ends at Idle";
    return r;
  }
  std::vector<store::IntentLogRow> log() { return *w.open_store().read_intent_log(); }
  std::vector<std::string> unreconciled() { return *w.open_store().unreconciled_hashes(); }
  size_t artifact_fetches() { return w.signal.requests_to("/v1/artifact/latest").size(); }

  EngineWorld w;
  std::optional<RebalanceRunner> engine_;
};

inline const std::vector<std::pair<std::string, std::string>> kHalfHalf = {{"AAPL", "0.5"},
                                                                           {"MSFT", "0.5"}};

}  // namespace morvik::core::test
