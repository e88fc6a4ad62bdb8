/*
 * Plays scripted session ends, step by step, against the log-off rules and compares each answer
 * with a short text. A step goes through `play`, which calls the matching rule method and turns
 * the returned flags into words. The steps of a case share one rules object, so a later answer
 * depends on what the earlier steps left in it.
 */
#include "platform/host/logoff_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvik::platform {
namespace {

// One log-off as the system plays it, step by step, and what the window does at each step.
struct Step {
  enum Kind { Query, Ended, Tick } kind;
  bool flag = false;     // Query: a run under way; Ended: wParam; Tick: a run under way
  // Read only for a Query. The other rows still fill it, because the fields are given in order and
  // `expected` comes after it.
  bool visible = true;   // Query: the window is visible
  std::string expected;  // what the rules ask for, in a few words
};

// A flag that is off adds no word and the words have a fixed order, so comparing the whole text
// also catches a flag set unexpectedly.
std::string play(LogoffRules& rules, const Step& step) {
  switch (step.kind) {
    case Step::Query: {
      const auto a = rules.query(step.flag, step.visible);
      return std::string(a.end_allowed ? "TRUE" : "FALSE") + (a.show_reason ? " reason" : "") +
             (a.show_window ? " show" : "");
    }
    case Step::Ended: {
      const auto a = rules.ended(step.flag);
      std::string out = a.end_application ? "end" : "go on";
      if (a.remove_reason) out += " unreason";
      if (a.hide_window) out += " hide";
      return out;
    }
    case Step::Tick:
      return rules.run_over(step.flag) ? "end" : "wait";
  }
  return "?";
}

TEST(LogoffRules, AnswersAtOnceEndsOnlyOnTheEndAndGoesOnWhenCancelled) {
  // In the case asked twice while waiting, the second query finds the window visible and asks for
  // no showing, yet the cancel still hides it: the first showing is remembered. In the last case
  // the second query clears the wait, so the tick says "wait" and only the session's end gives
  // "end".
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"no run: the session may end, and the program ends only with it",
       {{Step::Query, false, true, "TRUE"},
        {Step::Tick, false, true, "wait"},
        {Step::Ended, true, true, "end"}}},
      {"no run, and another program cancels the log-off: nothing ends",
       {{Step::Query, false, false, "TRUE"},
        {Step::Ended, false, true, "go on"},
        {Step::Tick, false, true, "wait"}}},
      {"a run: wait with the reason, then end once the run is over",
       {{Step::Query, true, true, "FALSE reason"},
        {Step::Tick, true, true, "wait"},
        {Step::Tick, false, true, "end"},
        {Step::Tick, false, true, "wait"}}},
      {"a run while hidden in the tray: the window is shown before the answer",
       {{Step::Query, true, false, "FALSE reason show"}, {Step::Tick, false, true, "end"}}},
      {"a run, and the user cancels: the reason goes, the program goes on",
       {{Step::Query, true, true, "FALSE reason"},
        {Step::Ended, false, true, "go on unreason"},
        {Step::Tick, false, true, "wait"}}},
      {"a run while hidden, cancelled: hidden again",
       {{Step::Query, true, false, "FALSE reason show"},
        {Step::Ended, false, true, "go on unreason hide"},
        {Step::Tick, false, true, "wait"}}},
      {"a run, and the user ends the session anyway",
       {{Step::Query, true, false, "FALSE reason show"}, {Step::Ended, true, true, "end"}}},
      {"asked again while waiting: the same answer, shown once",
       {{Step::Query, true, false, "FALSE reason show"},
        {Step::Query, true, true, "FALSE reason"},
        {Step::Ended, false, true, "go on unreason hide"}}},
      {"asked again after the run ended: the session may end",
       {{Step::Query, true, true, "FALSE reason"},
        {Step::Query, false, true, "TRUE"},
        {Step::Tick, false, true, "wait"},
        {Step::Ended, true, true, "end"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so no wait is carried over from the one before.
    LogoffRules rules;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(play(rules, c.steps[i]), c.steps[i].expected) << "step " << i;
  }
}

}  // namespace
}  // namespace morvik::platform
