#include "platform/host/logoff_rules.h"

namespace morvik::platform {

LogoffRules::QueryAnswer LogoffRules::query(bool run_under_way, bool window_visible) {
  if (!run_under_way) {
    // Nothing to wait for: the session may end; the program goes on until WM_ENDSESSION says it
    // does (another program may still cancel it).
    waiting_ = false;
    return {};
  }
  QueryAnswer answer{.end_allowed = false, .show_reason = true, .show_window = false};
  if (!window_visible) {
    answer.show_window = true;
    shown_for_wait_ = true;
  }
  waiting_ = true;
  return answer;
}

LogoffRules::EndAction LogoffRules::ended(bool ending) {
  EndAction action;
  if (ending) {
    // The session ends, also when the user ends it over the reason: the run's intent is then
    // recovered at the next start, as after a kill.
    action.end_application = true;
  } else if (waiting_) {
    action.remove_reason = true;
    action.hide_window = shown_for_wait_;
  }
  waiting_ = false;
  shown_for_wait_ = false;
  return action;
}

bool LogoffRules::run_over(bool run_under_way) {
  if (!waiting_ || run_under_way) return false;
  waiting_ = false;
  return true;
}

}  // namespace morvik::platform
