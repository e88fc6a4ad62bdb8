// Two engines on one store file, as two processes of the program: a run the one engine has
// confirmed or aborted is no longer the other's to wait for, nor to abort.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"

namespace morvik::core::test {
namespace {

using Hashes = std::vector<std::string>;

// The first engine's run stays open (its orders fill only later) and the second engine, refused
// its own INTENT for a newer artifact, takes that run as pending. Then the first engine settles or
// resets its run, and the second settles, or resets, in turn.
TEST(RunnerTwoEnginesTest, ARunSettledByOneEngineIsNoLongerTheOthersToWaitForOrAbort) {
  enum class First { Confirms, Resets };
  enum class Second { Settles, Resets };
  const struct {
    const char* name;
    First first;
    Second second;
  } cases[] = {
      {"confirmed, then the second engine's cycle", First::Confirms, Second::Settles},
      {"confirmed, then the second engine's reset", First::Confirms, Second::Resets},
      {"aborted, then the second engine's cycle", First::Resets, Second::Settles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w;
    stock(w);
    RebalanceRunner first = w.must_engine();
    RebalanceRunner second = w.must_engine();
    const UtcTime day1 = test_now(), day2 = at("2024-03-06T09:00:00+00:00");

    const auto spec1 = EngineWorld::artifact_spec(kHalfHalf);
    const std::string h1 = w.publish(spec1);
    // Live through the fill polls and both read-backs and filled by a later query, for the run
    // that is confirmed later; canceled for the one that is aborted.
    for (const char* s : {"AAPL", "MSFT"}) {
      w.exchange.set_fill_script(okx::stock_token_inst_id(s),
                                 c.first == First::Confirms
                                     ? morvik::test::FillScript::after_polls(8)
                                     : morvik::test::FillScript::canceled());
    }
    ASSERT_EQ(outcome_code(first.run_cycle(day1)), "verify_mismatch");
    ASSERT_EQ(first.pending(), Hashes{h1});
    for (const char* s : {"AAPL", "MSFT"})
      w.exchange.set_fill_script(okx::stock_token_inst_id(s), morvik::test::FillScript::at_once());

    const auto spec2 = EngineWorld::artifact_spec({{"NVDA", "1"}}, h1, "2024-03-06", "2024-03-05");
    const std::string h2 = w.publish(spec2);
    ASSERT_EQ(outcome_code(second.run_cycle(day2)), "recovery_required");
    ASSERT_EQ(second.pending(), Hashes{h1});

    // The first engine ends its run while the latest artifact is still its own.
    w.publish(spec1);
    if (c.first == First::Confirms) {
      for (int i = 0; i < 4 && !first.pending().empty(); ++i) (void)first.run_cycle(day1);
      ASSERT_TRUE(first.pending().empty());
      EXPECT_EQ(w.holding("AAPL"), dec("5"));
    } else {
      ASSERT_EQ(*first.reset_unconfirmed_runs(day1), 1u);
    }
    ASSERT_TRUE(w.open_store().unreconciled_hashes()->empty());

    w.publish(spec2);
    const size_t aborts_before = store::test::RawDb(store::account_db_path(w.db_path(), w.account))
                                     .rows("SELECT seq FROM intent_abort")
                                     .size();
    if (c.second == Second::Resets) {
      auto n = second.reset_unconfirmed_runs(day2);
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, 0u) << "nothing unconfirmed is left to abort";
      EXPECT_TRUE(second.pending().empty());
    }
    auto r = second.run_cycle(day2);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(outcome_code(r), "executed");
    EXPECT_TRUE(second.pending().empty());
    EXPECT_EQ(store::test::RawDb(store::account_db_path(w.db_path(), w.account))
                  .rows("SELECT seq FROM intent_abort")
                  .size(),
              aborts_before);

    std::vector<std::string> targets;
    const auto stored = *w.open_store().intent_targets(h2);
    for (const auto& t : stored) targets.push_back(t.symbol + "=" + t.target_weight.to_string());
    if (c.first == First::Confirms) {
      // The confirmed run's holdings are the engine's: the newer artifact sells what it drops.
      EXPECT_TRUE(*w.open_store().has_intent(h1));
      EXPECT_EQ(targets, (std::vector<std::string>{"NVDA=1", "AAPL=0", "MSFT=0"}));
      EXPECT_EQ(w.holding("AAPL"), Decimal());
      EXPECT_EQ(w.holding("MSFT"), Decimal());
    } else {
      EXPECT_EQ(targets, (std::vector<std::string>{"NVDA=1"}));
    }
    EXPECT_GT(w.holding("NVDA"), Decimal());
  }
}

// A reset aborts only the runs its engine has taken as pending: a run of another engine that this
// one has never seen may be placing its orders right now.
TEST(RunnerTwoEnginesTest, AResetLeavesARunItsEngineHasNotSeenAlone) {
  EngineWorld w;
  stock(w);
  RebalanceRunner first = w.must_engine();
  RebalanceRunner second = w.must_engine();
  const std::string h1 = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  for (const char* s : {"AAPL", "MSFT"})
    w.exchange.set_fill_script(okx::stock_token_inst_id(s), morvik::test::FillScript::stays_live());
  ASSERT_EQ(outcome_code(first.run_cycle(test_now())), "verify_mismatch");

  auto n = second.reset_unconfirmed_runs(test_now());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(second.pending().empty());
  EXPECT_EQ(*w.open_store().unreconciled_hashes(), Hashes{h1});
  EXPECT_EQ(first.pending(), Hashes{h1});
}

}  // namespace
}  // namespace morvik::core::test
