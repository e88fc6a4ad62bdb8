/*
 * Checks the phase machine against a hand-written move table, then by refusal text and by one full
 * walk. The table test applies every guard to every phase, 25 pairs, of which 9 are accepted and
 * 16 refused. The other tests start from fresh phases and pin the exact sentences and names.
 */
#include "app/core/run_phase.h"

#include <gtest/gtest.h>

#include <array>

namespace morvik::core {
namespace {

using Guard = std::expected<void, TransitionError> (RunPhase::*)();

struct GuardCase {
  const char* name;
  Guard guard;
  RunPhase target;
  std::array<bool, 5> allowed;  // by source phase, Idle .. Done
};

// The order must match the columns of the allowed arrays, since one index reads both.
const std::array<RunPhase, 5> kAll = {RunPhase::Idle, RunPhase::Poll, RunPhase::Execute,
                                      RunPhase::Verify, RunPhase::Done};

// In the to_execute row, indexes 1 and 3 are true: only Poll and Verify may move to Execute.
const GuardCase kGuards[] = {
    {"to_idle", &RunPhase::to_idle, RunPhase::Idle, {false, true, true, true, true}},
    {"to_poll", &RunPhase::to_poll, RunPhase::Poll, {true, false, false, false, false}},
    {"to_execute", &RunPhase::to_execute, RunPhase::Execute, {false, true, false, true, false}},
    {"to_verify", &RunPhase::to_verify, RunPhase::Verify, {false, false, true, false, false}},
    {"to_done", &RunPhase::to_done, RunPhase::Done, {false, false, false, true, false}},
};

TEST(RunPhaseTest, EveryGuardFromEveryPhaseFollowsTheMoveTable) {
  for (const auto& g : kGuards) {
    for (size_t i = 0; i < kAll.size(); ++i) {
      // A fresh copy for each pair, so an accepted move cannot change the source phase of the next
      // one.
      RunPhase p = kAll[i];
      auto r = (p.*g.guard)();
      SCOPED_TRACE(std::string(g.name) + " from " + std::string(phase_name(kAll[i])));
      if (g.allowed[i]) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(p, g.target);
      } else {
        // Must be fatal: reading error() from a result that succeeded is undefined behaviour.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(p, kAll[i]) << "a refused move changes nothing";
        EXPECT_EQ(r.error().from, kAll[i]);
        EXPECT_EQ(r.error().to, g.target);
      }
    }
  }
}

TEST(RunPhaseTest, RefusalTextsNameBothPhases) {
  RunPhase idle;
  EXPECT_EQ(idle, RunPhase::Idle) << "a new phase is Idle";
  auto r = idle.to_idle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "허용되지 않은 상태 전이: Idle → Idle (S1)");

  RunPhase poll = RunPhase::Poll;
  // Reuses the result variable, so each refusal replaces the one before it.
  r = poll.to_poll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "허용되지 않은 상태 전이: Poll → Poll (S1)");
  EXPECT_EQ(poll, RunPhase::Poll);

  RunPhase exec = RunPhase::Execute;
  r = exec.to_done();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "허용되지 않은 상태 전이: Execute → Done (S1)");

  RunPhase p2 = RunPhase::Poll;
  r = p2.to_verify();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (TransitionError{RunPhase::Poll, RunPhase::Verify}));
}

TEST(RunPhaseTest, ReCheckPathAndNames) {
  RunPhase p;
  // Each step depends on the phase left by the previous one, so a failed move ends the test here.
  ASSERT_TRUE(p.to_poll());
  ASSERT_TRUE(p.to_execute());
  ASSERT_TRUE(p.to_verify());
  ASSERT_TRUE(p.to_execute()) << "Verify -> Execute is the one re-check";
  ASSERT_TRUE(p.to_verify());
  ASSERT_TRUE(p.to_done());
  ASSERT_TRUE(p.to_idle());
  EXPECT_EQ(p, RunPhase::Idle);

  const char* names[] = {"Idle", "Poll", "Execute", "Verify", "Done"};
  const char* codes[] = {"idle", "poll", "execute", "verify", "done"};
  for (size_t i = 0; i < kAll.size(); ++i) {
    EXPECT_EQ(phase_name(kAll[i]), names[i]);
    EXPECT_EQ(phase_code(kAll[i]), codes[i]);
  }
}

}  // namespace
}  // namespace morvik::core
