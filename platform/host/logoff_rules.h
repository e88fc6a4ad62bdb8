#pragma once
// What the Windows window does when the system ends the session (log-off, shutdown, restart), as
// plain decisions so that both systems test them; platform/windows/main_window_windows.cpp holds
// the calls. Microsoft's rules: WM_QUERYENDSESSION is answered at once and ends nothing; the
// program ends on WM_ENDSESSION with TRUE and goes on with FALSE (the end was cancelled, by the
// user or by another program). While a run is under way the answer asks the system to wait, with
// the reason shown, and the program ends once the run is over. Windows ends a program that has
// no visible top-level window whatever it answers, so a window hidden in the tray is shown before
// the answer (it then shows the run that is being waited for), and hidden again if the end is
// cancelled.

namespace morvik::platform {

class LogoffRules {
 public:
  struct QueryAnswer {
    bool end_allowed = true;   // the answer: TRUE lets the session end now
    bool show_reason = false;  // ShutdownBlockReasonCreate: the user sees why the system waits
    bool show_window = false;  // make the hidden window visible before answering
  };
  // WM_QUERYENDSESSION. `run_under_way`: something is under way that the end must wait for.
  QueryAnswer query(bool run_under_way, bool window_visible);

  struct EndAction {
    bool end_application = false;
    bool remove_reason = false;  // ShutdownBlockReasonDestroy
    bool hide_window = false;    // the window was shown only for the wait
  };
  // WM_ENDSESSION; `ending` is its wParam.
  EndAction ended(bool ending);

  // While the system waits for the run: true once the run is over, when the application ends (and
  // the system goes on with the end of the session).
  bool run_over(bool run_under_way);

  // Whether the system was asked to wait and has not ended or cancelled the session since.
  bool waiting() const { return waiting_; }

 private:
  bool waiting_ = false;
  bool shown_for_wait_ = false;
};

// The reason shown while the system waits for a run.
inline constexpr const char* kLogoffWaitReason = "리밸런싱 실행 중 — 끝날 때까지 기다려 주세요";

}  // namespace morvik::platform
