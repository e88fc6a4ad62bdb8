/*
 * Counts failures since the last page load; once given_up_ is set, nothing clears it.
 */
#include "platform/host/page_process_rules.h"

namespace morvik::platform {

PageRecovery PageProcessRecovery::failed(PageProcessExit exit) {
  if (exit == PageProcessExit::Other || given_up_) return PageRecovery::None;
  // Counted before comparing: failures 1 to 3 are retried, the fourth gives up.
  if (++in_a_row_ > kPageFailuresInARow) {
    given_up_ = true;
    return PageRecovery::GiveUp;
  }
  return exit == PageProcessExit::Browser ? PageRecovery::Recreate : PageRecovery::Reload;
}

void PageProcessRecovery::page_loaded() {
  if (!given_up_) in_a_row_ = 0;
}

}  // namespace morvik::platform
