#pragma once
// The window "main" of the Windows program, without its page: its sizes (the page's sizes, with
// the frame for the window's DPI added), its first show (none when it was hidden before the
// message loop ran, so a hidden start never flashes it), whether the page is seen (hidden to the
// tray or minimised, it is not), the close request, and the system's end of the session (the
// decisions of platform/host/logoff_rules.h). A class of its own so that tests drive the real
// window under wine with window messages, without a web view.
//
// Threads: everything on the UI thread that created it.

#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "platform/host/logoff_rules.h"

namespace morvik::platform::windows {

struct MainWindowEvents {
  // The client area has a new size (never while minimised): the page is fitted to it.
  std::function<void(const RECT& client)> on_client_resized;
  // Whether the page is seen now; told at each change.
  std::function<void(bool visible)> on_page_visibility;
  std::function<void()> on_focus;
  // The user asked to close the window: true destroys it.
  std::function<bool()> on_close;
  std::function<void()> on_destroyed;
  // The system's end of the session: whether a run is under way that the end must wait for,
  // answered at once; and the end of the application: `session_ends` when the session ends now
  // (WM_ENDSESSION with TRUE: the process may be ended as soon as the call returns), false when
  // the run the system was asked to wait for is over.
  std::function<bool()> run_under_way;
  std::function<void(bool session_ends)> end_application;
};

class MainWindow final : public DesktopWindow {
 public:
  // How often a session end that waits looks whether the run is over.
  static constexpr UINT kRunOverPollMs = 500;

  // Creates the window, not shown yet (see show_first).
  static std::expected<std::unique_ptr<MainWindow>, std::string> create(const WindowSpec& spec,
                                                                        MainWindowEvents events);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND handle() const { return window_; }

  std::string_view label() const override { return label_; }
  bool show() override;
  bool hide() override;
  bool unminimize() override;
  bool focus() override;
  bool visible() const override;

  // The first show, in the window's first state (maximised or restored), when nothing showed or
  // hid it before; called as the message loop starts.
  void show_first();
  // Whether the page is seen: the window visible and not minimised.
  bool page_visible() const { return page_visible_; }
  // Whether the system was asked to wait for a run, its reason shown.
  bool waiting_for_run() const { return logoff_.waiting(); }

 private:
  MainWindow(const WindowSpec& spec, MainWindowEvents events);
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);
  void tell_page_visibility(bool visible);
  // The outer size whose client area is `width` x `height` logical pixels at `dpi`.
  SIZE outer_size(int width, int height, UINT dpi) const;
  LRESULT on_query_end_session();
  void on_end_session(bool ending);

  std::string label_;
  WindowSpec spec_;
  MainWindowEvents events_;
  HWND window_ = nullptr;
  bool first_show_pending_ = true;  // for show_first: nothing showed or hid it yet
  bool ever_shown_ = false;
  bool page_visible_ = false;
  LogoffRules logoff_;
};

}  // namespace morvik::platform::windows
