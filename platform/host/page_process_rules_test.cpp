/*
 * Plays lists of failures and page loads against the recovery rules and compares each answer with
 * the expected one. The order of events within a case matters, because an answer depends on the
 * failures and loads before it.
 */
#include "platform/host/page_process_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvik::platform {
namespace {

TEST(PageProcessRules, ReloadsOrRecreatesAFewTimesInARowThenGivesUpOnce) {
  using E = PageProcessExit;
  using R = PageRecovery;
  // For a load, exit and expected are left empty and not read, since page_loaded() returns
  // nothing.
  struct Event {
    bool loaded;  // a page loaded (instead of a failure)
    E exit;
    R expected;
  };
  // The sequences spell out a limit of three, so a change of kPageFailuresInARow means rewriting
  // them.
  const struct {
    const char* name;
    std::vector<Event> events;
  } cases[] = {
      {"a page process ends: reload", {{false, E::Renderer, R::Reload}}},
      {"the browser process ends: made again", {{false, E::Browser, R::Recreate}}},
      {"a helper process ends: the runtime's own", {{false, E::Other, R::None}}},
      {"three in a row, then the fourth gives up, and later ones do nothing",
       {{false, E::Renderer, R::Reload},
        {false, E::Browser, R::Recreate},
        {false, E::Renderer, R::Reload},
        {false, E::Browser, R::GiveUp},
        {false, E::Renderer, R::None},
        {true, {}, {}},
        {false, E::Browser, R::None}}},
      {"a page that loads in between starts the count again",
       {{false, E::Browser, R::Recreate},
        {false, E::Browser, R::Recreate},
        {false, E::Browser, R::Recreate},
        {true, {}, {}},
        {false, E::Browser, R::Recreate},
        {false, E::Renderer, R::Reload},
        {false, E::Renderer, R::Reload},
        {false, E::Renderer, R::GiveUp}}},
      {"helper processes do not count",
       {{false, E::Other, R::None},
        {false, E::Other, R::None},
        {false, E::Other, R::None},
        {false, E::Other, R::None},
        {false, E::Renderer, R::Reload}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case: giving up is final, so a shared one would answer None to all
    // failures after the first GiveUp.
    PageProcessRecovery recovery;
    for (size_t i = 0; i < c.events.size(); ++i) {
      if (c.events[i].loaded) {
        recovery.page_loaded();
      } else {
        EXPECT_EQ(recovery.failed(c.events[i].exit), c.events[i].expected) << "event " << i;
      }
    }
  }
}

}  // namespace
}  // namespace morvik::platform
