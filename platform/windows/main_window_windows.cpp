// The window "main" without its page: see platform/windows/main_window.h.

#include "base/log.h"
#include "platform/windows/main_window.h"
#include "platform/windows/utf16.h"

namespace morvik::platform::windows {

namespace {

// Runs one top-level window and turns its messages into calls of the caller's callbacks. The
// object travels as the creation parameter: window_proc stores it in the window's user data at
// WM_NCCREATE and hands later messages to on_message, until WM_DESTROY clears the link. Showing,
// hiding, minimising and restoring all end in tell_page_visibility, which passes on changes only.
// A session end starts in on_query_end_session; from there either a timer looks for the end of the
// run, or on_end_session carries out or cancels the end, both following what logoff_ decides.
std::shared_ptr<spdlog::logger> log() { return logger("morvik_platform::desktop"); }

constexpr const wchar_t* kWindowClass = L"MorvikMain";
constexpr int kIconResource = 1;  // platform/windows/morvik.rc.in
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;
constexpr UINT_PTR kRunOverTimer = 1;

// 96 DPI is scale one, so 980 logical pixels become 1470 at 144 DPI; MulDiv rounds to the nearest
// pixel.
int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), 96); }

}  // namespace

MainWindow::MainWindow(const WindowSpec& spec, MainWindowEvents events)
    : label_(spec.label), spec_(spec), events_(std::move(events)) {}

MainWindow::~MainWindow() {
  if (window_) {
    HWND window = window_;
    // With the link cleared first, the messages DestroyWindow sends go to DefWindowProcW, so
    // on_destroyed is not called on a half-destroyed object.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    window_ = nullptr;
    DestroyWindow(window);
  }
}

SIZE MainWindow::outer_size(int width, int height, UINT dpi) const {
  RECT rect{0, 0, scaled(width, dpi), scaled(height, dpi)};
  if (!AdjustWindowRectExForDpi(&rect, kStyle, FALSE, kExStyle, dpi))
    AdjustWindowRectEx(&rect, kStyle, FALSE, kExStyle);
  // The frame is added outwards from 0,0, which makes left and top negative; the size is therefore
  // the difference, not right and bottom alone.
  return {rect.right - rect.left, rect.bottom - rect.top};
}

std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(
    const WindowSpec& spec, MainWindowEvents events) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kWindowClass;
  window_class.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource),
                                                     IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                                     GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
  window_class.hIconSm = static_cast<HICON>(
      LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  // A second window in the same process finds the class already registered, which is no failure.
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return std::unexpected("창 종류를 등록할 수 없음: " + error_text(GetLastError()));

  std::unique_ptr<MainWindow> self(new MainWindow(spec, std::move(events)));
  // The sizes are the page's: the frame is added for the DPI of the monitor the window will be on,
  // known only once it exists (the system's until then).
  const SIZE first = self->outer_size(spec.width, spec.height, GetDpiForSystem());
  const std::wstring title = to_utf16(spec.title).value_or(L"Morvik");
  // Not visible yet: a start hidden in the tray never shows it.
  HWND window =
      CreateWindowExW(kExStyle, kWindowClass, title.c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                      first.cx, first.cy, nullptr, nullptr, instance, self.get());
  if (!window) return std::unexpected("창을 만들 수 없음: " + error_text(GetLastError()));
  const SIZE fitted = self->outer_size(spec.width, spec.height, GetDpiForWindow(window));
  // Differs when the window landed on a monitor whose DPI is not the system's; only the size is
  // corrected, the position stays.
  if (fitted.cx != first.cx || fitted.cy != first.cy)
    SetWindowPos(window, nullptr, 0, 0, fitted.cx, fitted.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  return self;
}

void MainWindow::show_first() {
  if (!first_show_pending_) return;
  first_show_pending_ = false;
  show();
}

bool MainWindow::show() {
  if (!window_) return false;
  first_show_pending_ = false;
  if (!ever_shown_) {
    // The first show, whenever it comes (at the start, or from the tray after a hidden start),
    // is in the window's first state.
    ever_shown_ = true;
    ShowWindow(window_, spec_.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    UpdateWindow(window_);
  } else {
    ShowWindow(window_, SW_SHOW);
  }
  // SW_SHOW leaves a minimised window minimised: visible to the system, yet its page is not seen.
  tell_page_visibility(visible() && !IsIconic(window_));
  return true;
}

bool MainWindow::hide() {
  if (!window_) return false;
  first_show_pending_ = false;
  ShowWindow(window_, SW_HIDE);
  tell_page_visibility(false);
  return true;
}

bool MainWindow::unminimize() {
  if (!window_) return false;
  // SW_RESTORE would also shrink a maximised window to its normal size, so it is sent only to a
  // minimised one.
  if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  tell_page_visibility(visible() && !IsIconic(window_));
  return true;
}

bool MainWindow::focus() {
  if (!window_) return false;
  SetForegroundWindow(window_);
  // SetFocus returns the window that had the focus before, so null can also mean that none had it;
  // GetFocus settles that case.
  return SetFocus(window_) != nullptr || GetFocus() != nullptr;
}

bool MainWindow::visible() const { return window_ && IsWindowVisible(window_); }

void MainWindow::tell_page_visibility(bool visible) {
  // Both the methods and the messages they cause report here, so repeats are dropped. The new
  // state is stored before the callback, which can already read it through page_visible().
  if (visible == page_visible_) return;
  page_visible_ = visible;
  if (events_.on_page_visibility) events_.on_page_visibility(visible);
}

LRESULT CALLBACK MainWindow::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The handle is stored here because CreateWindowExW has not returned yet while creation messages
  // already need window_. Messages that come even earlier find no object and get the default
  // handling.
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self || !self->window_) return DefWindowProcW(window, message, wparam, lparam);
  return self->on_message(message, wparam, lparam);
}

LRESULT MainWindow::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      if (wparam == SIZE_MINIMIZED) {
        tell_page_visibility(false);
      } else {
        // Asked rather than assumed true: the size correction in create reaches a window that is
        // still hidden.
        tell_page_visibility(visible());
        RECT client{};
        GetClientRect(window_, &client);
        if (events_.on_client_resized) events_.on_client_resized(client);
      }
      return 0;
    case WM_SHOWWINDOW:
      // Sent before the change; hidden or shown by the system too (another window minimised).
      tell_page_visibility(wparam != FALSE && !IsIconic(window_));
      return DefWindowProcW(window_, message, wparam, lparam);
    case WM_GETMINMAXINFO: {
      if (spec_.min_width > 0 || spec_.min_height > 0) {
        const SIZE least = outer_size(spec_.min_width, spec_.min_height, GetDpiForWindow(window_));
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        // A minimum of 0 leaves the system's own limit for that direction.
        if (spec_.min_width > 0) limits->ptMinTrackSize.x = least.cx;
        if (spec_.min_height > 0) limits->ptMinTrackSize.y = least.cy;
      }
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // The suggested rectangle is already scaled for the new DPI from the present size, so a size
      // the user chose is kept in proportion instead of going back to the one in spec_.
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETFOCUS:
      if (events_.on_focus) events_.on_focus();
      return 0;
    case WM_CLOSE:
      if (!events_.on_close || events_.on_close()) DestroyWindow(window_);
      return 0;
    case WM_QUERYENDSESSION:
      return on_query_end_session();
    case WM_ENDSESSION:
      on_end_session(wparam != FALSE);
      return 0;
    case WM_TIMER:
      if (wparam != kRunOverTimer) break;
      // A missing callback counts as no run. The timer is stopped before end_application, so
      // messages handled inside that call cannot bring another tick.
      if (logoff_.run_over(events_.run_under_way && events_.run_under_way())) {
        KillTimer(window_, kRunOverTimer);
        log()->info("기다리게 한 리밸런싱이 끝나 종료");
        if (events_.end_application) events_.end_application(false);
      }
      return 0;
    case WM_DESTROY: {
      KillTimer(window_, kRunOverTimer);
      ShutdownBlockReasonDestroy(window_);
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      // Cleared after the last calls that need the handle and before on_destroyed: from here show,
      // hide and focus return false, and the destructor does not destroy the window again.
      window_ = nullptr;
      if (events_.on_destroyed) events_.on_destroyed();
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

LRESULT MainWindow::on_query_end_session() {
  // Answered at once, ending nothing: the end comes with WM_ENDSESSION.
  const bool busy = events_.run_under_way && events_.run_under_way();
  const LogoffRules::QueryAnswer answer = logoff_.query(busy, visible());
  if (answer.end_allowed) return TRUE;
  // Windows ends a program without a visible window whatever it answers: the window is shown,
  // with the run being waited for, before the answer.
  if (answer.show_window) {
    // This show bypasses show(), so the flags are set here; otherwise a later show_first would
    // show the window again. SW_SHOWNOACTIVATE leaves the focus where it is.
    first_show_pending_ = false;
    ever_shown_ = true;
    ShowWindow(window_, SW_SHOWNOACTIVATE);
    tell_page_visibility(!IsIconic(window_));
  }
  if (answer.show_reason) {
    const std::wstring reason = to_utf16(kLogoffWaitReason).value_or(L"");
    if (!ShutdownBlockReasonCreate(window_, reason.c_str()))
      log()->warn("종료를 기다리는 까닭을 알릴 수 없음: {}", error_text(GetLastError()));
    // Started even when the reason could not be registered. Setting the same timer id again
    // replaces the timer, so a repeated request does not add a second one.
    SetTimer(window_, kRunOverTimer, kRunOverPollMs, nullptr);
    log()->info("로그오프/종료 요청: 리밸런싱이 끝날 때까지 기다려 달라고 답함");
  }
  return FALSE;
}

void MainWindow::on_end_session(bool ending) {
  const LogoffRules::EndAction action = logoff_.ended(ending);
  // Stopped whether the session ends or not: after a cancel the end of the run must not end the
  // program, and after a real end end_application must not be called a second time with false.
  KillTimer(window_, kRunOverTimer);
  if (action.remove_reason) {
    ShutdownBlockReasonDestroy(window_);
    log()->info("로그오프/종료가 취소됨: 계속 실행");
  }
  // Takes back the show made for the request; going through hide() tells the page too.
  if (action.hide_window) hide();
  if (action.end_application) {
    log()->info("세션이 끝남: 종료");
    if (events_.end_application) events_.end_application(true);
  }
}

}  // namespace morvik::platform::windows
