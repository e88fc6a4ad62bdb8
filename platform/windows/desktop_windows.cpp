// The desktop framework on Win32 and WebView2: the window "main" whose client area is one WebView2
// controller showing pages of the app's own scheme, the page bridge over the web view's messages,
// the notification-area icon (platform/windows/tray_windows.h), and the message loop. The
// environment comes from WebView2Loader.dll beside the program, loaded at run time; without the
// WebView2 runtime the framework cannot start and says so. What the web view asks is answered by
// PageHostGlue; the window itself (sizes, first show, visibility, the end of the session) is
// platform/windows/main_window.h. A page process that ends is replaced (platform/
// page_process_rules.h) while the engine, the scheduler and the tray go on. Everything here runs
// on the UI thread except post() and tray_available().

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "base/crypto.h"
#include "base/log.h"
#include "platform/app_data_dir.h"
#include "platform/desktop.h"
#include "platform/host/page_host_policy.h"
#include "platform/host/page_process_rules.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/main_window.h"
#include "platform/windows/tray_windows.h"
#include "platform/windows/ui_queue.h"
#include "platform/windows/utf16.h"
#include "platform/windows/webview2_glue.h"
#include "platform/windows/webview2_options.h"
#include "platform/windows/webview2_sdk.h"

#ifndef MORVIK_WEBVIEW2_TARGET_VERSION
#error "the build passes the WebView2 SDK's runtime version (cmake/WebView2.cmake)"
#endif

namespace morvik::platform {

namespace {

using windows::ComPtr;
using windows::make_callback;
using windows::to_utf16;
using windows::to_utf8;

std::shared_ptr<spdlog::logger> log() { return logger("morvik_platform::desktop"); }

// How long the end of the session is held for the application's own end (its wait for a run
// is shorter); Windows may end the process sooner.
constexpr DWORD kSessionEndHoldMs = 30000;

const std::string kMissingRuntime =
    "Microsoft Edge WebView2 런타임이 설치되어 있지 않음 — Microsoft의 WebView2 내려받기 "
    "페이지(https://developer.microsoft.com/microsoft-edge/webview2/)에서 'Evergreen "
    "부트스트래퍼'를 "
    "받아 설치한 뒤 Morvik을 다시 시작해 주세요 (Windows 11에는 이미 들어 있음)";

using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

std::string hresult_text(HRESULT hr) {
  return fmt::format("0x{:08X}", static_cast<unsigned long>(hr));
}

// The failure of creating the environment, in the user's words.
std::string environment_failure(HRESULT hr) {
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return kMissingRuntime;
  return "WebView2 환경을 만들 수 없음 (" + hresult_text(hr) + ")";
}

// Runs the message loop until `done` is set; false when the loop was told to quit first.
bool pump_until(const bool& done) {
  MSG msg;
  while (!done) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

// The folder of the running program, where WebView2Loader.dll is shipped.
std::filesystem::path program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path();
}

// What an asynchronous call of the SDK completed with. Shared with its handler, which may still
// be called after the wait for it was given up.
template <typename T>
struct Completion {
  bool done = false;
  HRESULT result = E_FAIL;
  ComPtr<T> object;
  HRESULT complete(HRESULT error, T* created) {
    result = error;
    if (SUCCEEDED(error)) object = ComPtr<T>::share(created);
    done = true;
    return S_OK;
  }
};

// The kind of a process that ended, in the host's terms.
PageProcessExit page_process_exit(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return PageProcessExit::Browser;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      return PageProcessExit::Renderer;
    default:
      return PageProcessExit::Other;
  }
}

// Runs the message loop for at most `limit_ms`, or until it is told to quit (the quit is kept
// for the outer loop).
void pump_for(DWORD limit_ms) {
  const ULONGLONG until = GetTickCount64() + limit_ms;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= until) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(until - now), QS_ALLINPUT);
  }
}

class WindowsDesktop final : public Desktop {
 public:
  explicit WindowsDesktop(DesktopSpec spec) : spec_(std::move(spec)), token_(random_hex(16)) {}
  ~WindowsDesktop() override {
    if (controller_) controller_->Close();
    controller_ = nullptr;
    window_.reset();
  }

  std::expected<void, std::string> create();

  DesktopWindow* window(std::string_view label) override {
    if (window_ && window_->label() == label) return window_.get();
    return nullptr;
  }

  std::expected<void, std::string> build_tray(const TraySpec& spec) override {
    if (tray_) return std::unexpected("트레이가 이미 있음");
    auto tray = WindowsTray::create(spec, spec_.handlers.on_tray_menu, spec_.handlers.on_tray_icon);
    if (!tray) return std::unexpected(tray.error());
    tray_ = std::move(*tray);
    tray_seen_.store(tray_.get());
    return {};
  }

  bool tray_available() const override {
    const WindowsTray* tray = tray_seen_.load();
    return tray && tray->shown();
  }

  bool confirm(std::string_view question) override {
    const std::wstring text = to_utf16(question).value_or(L"?");
    const std::wstring title = to_utf16(spec_.app_name).value_or(L"Morvik");
    HWND owner = window_ && window_->visible() ? window_->handle() : nullptr;
    return MessageBoxW(owner, text.c_str(), title.c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES;
  }

  void post(std::function<void()> task) override { queue_->post(std::move(task)); }

  void quit(int exit_code) override {
    exit_code_ = exit_code;
    if (running_) PostQuitMessage(exit_code);
  }

  int run() override {
    running_ = true;
    // Shown now unless set-up hid it: a start hidden in the tray never shows the window.
    if (window_) window_->show_first();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    running_ = false;
    return exit_code_;
  }

 private:
  std::expected<void, std::string> create_environment();
  std::expected<void, std::string> create_window();
  std::expected<void, std::string> create_controller();
  std::expected<void, std::string> set_up_view();
  void fit_view();
  void end_application(bool session_ends);
  void on_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  void recreate_view();

  DesktopSpec spec_;
  const std::string token_;
  std::shared_ptr<windows::UiQueue> queue_;
  HMODULE loader_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  std::unique_ptr<windows::PageHostGlue> glue_;
  std::unique_ptr<windows::MainWindow> window_;
  PageProcessRecovery recovery_;
  std::unique_ptr<WindowsTray> tray_;
  std::atomic<const WindowsTray*> tray_seen_{nullptr};
  bool running_ = false;
  int exit_code_ = 0;
};

std::expected<void, std::string> WindowsDesktop::create() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return std::unexpected("COM을 초기화할 수 없음 (" + hresult_text(com) + ")");
  queue_ = windows::UiQueue::create();
  if (!queue_) return std::unexpected(std::string("메시지 창을 만들 수 없음"));
  // The runtime first: without it there is nothing to show in a window.
  if (auto made = create_environment(); !made) return made;
  if (auto made = create_window(); !made) return made;
  if (auto made = create_controller(); !made) return made;
  return set_up_view();
}

std::expected<void, std::string> WindowsDesktop::create_environment() {
  const std::filesystem::path dll = program_folder() / L"WebView2Loader.dll";
  loader_ = LoadLibraryW(dll.c_str());
  if (!loader_)
    return std::unexpected(fmt::format(
        "WebView2Loader.dll을 불러올 수 없음 — morvik.exe와 같은 폴더에 있어야 함 ({}: {})",
        to_utf8(dll.wstring()), windows::error_text(GetLastError())));
  auto create_fn = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create_fn)
    return std::unexpected(
        std::string("WebView2Loader.dll에 CreateCoreWebView2EnvironmentWithOptions가 없음"));

  // The web view's own data (cache, storage) lives in the application data folder, never
  // beside the program, which may sit in a folder the user cannot write.
  auto data = app_data_dir(spec_.app_identifier);
  if (!data) return std::unexpected("웹 보기 데이터 폴더를 정할 수 없음: " + data.error());
  const std::filesystem::path user_data = *data / u8"WebView2";
  std::error_code made;
  std::filesystem::create_directories(user_data, made);
  if (made)
    return std::unexpected("웹 보기 데이터 폴더를 만들 수 없음: " + to_utf8(user_data.wstring()));

  const std::wstring scheme = to_utf16(spec_.scheme).value_or(L"");
  const std::wstring origin = to_utf16(app_url(spec_.scheme, "")).value_or(L"");
  auto options = windows::make_environment_options(scheme, origin.substr(0, origin.size() - 1),
                                                   MORVIK_WEBVIEW2_TARGET_VERSION);

  auto wait = std::make_shared<Completion<ICoreWebView2Environment>>();
  auto handler = make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [wait](HRESULT error, ICoreWebView2Environment* created) {
        return wait->complete(error, created);
      });
  const HRESULT started = create_fn(nullptr, user_data.c_str(), options.get(), handler.get());
  if (FAILED(started)) return std::unexpected(environment_failure(started));
  if (!pump_until(wait->done)) return std::unexpected(std::string("WebView2 환경을 기다리다 끝남"));
  if (FAILED(wait->result) || !wait->object)
    return std::unexpected(environment_failure(wait->result));
  environment_ = wait->object;
  return {};
}

std::expected<void, std::string> WindowsDesktop::create_window() {
  auto window = windows::MainWindow::create(
      spec_.window,
      windows::MainWindowEvents{
          .on_client_resized =
              [this](const RECT& client) {
                if (controller_) controller_->put_Bounds(client);
              },
          // Hidden to the tray or minimised, the page is told it is not seen: it renders and
          // polls as a background page does.
          .on_page_visibility =
              [this](bool visible) {
                if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
              },
          .on_focus =
              [this] {
                if (controller_)
                  controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
              },
          .on_close =
              [this] {
                return !spec_.handlers.on_close_requested ||
                       spec_.handlers.on_close_requested(spec_.window.label);
              },
          .on_destroyed =
              [this] {
                if (controller_) controller_->Close();
                controller_ = nullptr;
                view_ = nullptr;
                quit(0);
              },
          .run_under_way =
              [this] { return spec_.handlers.end_must_wait && spec_.handlers.end_must_wait(); },
          .end_application = [this](bool session_ends) { end_application(session_ends); },
      });
  if (!window) return std::unexpected(window.error());
  window_ = std::move(*window);
  return {};
}

void WindowsDesktop::end_application(bool session_ends) {
  const bool now = !spec_.handlers.on_end_session || spec_.handlers.on_end_session();
  if (now) {
    quit(0);
    return;
  }
  // The application ends itself, on a thread of its own. When the session ends, the process may
  // be ended as soon as WM_ENDSESSION is answered: the answer waits for that end (bounded),
  // going on with the UI thread's messages meanwhile.
  if (session_ends) pump_for(kSessionEndHoldMs);
}

std::expected<void, std::string> WindowsDesktop::create_controller() {
  auto wait = std::make_shared<Completion<ICoreWebView2Controller>>();
  auto handler = make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [wait](HRESULT error, ICoreWebView2Controller* created) {
        return wait->complete(error, created);
      });
  const HRESULT started =
      environment_->CreateCoreWebView2Controller(window_->handle(), handler.get());
  if (SUCCEEDED(started) && !pump_until(wait->done))
    return std::unexpected(std::string("웹 보기를 기다리다 끝남"));
  if (FAILED(started) || FAILED(wait->result) || !wait->object)
    return std::unexpected("웹 보기를 만들 수 없음 (" +
                           hresult_text(FAILED(started) ? started : wait->result) + ")");
  controller_ = wait->object;
  if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_)
    return std::unexpected(std::string("웹 보기를 만들 수 없음"));
  // The window may not be shown yet (or never, started hidden in the tray).
  controller_->put_IsVisible(window_->page_visible() ? TRUE : FALSE);
  fit_view();
  return {};
}

std::expected<void, std::string> WindowsDesktop::set_up_view() {
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);  // the page's confirm() and alert()
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    // Developer tools only where a WebDriver session may take over: the sandbox build.
    settings->put_AreDevToolsEnabled(spec_.allow_automation ? TRUE : FALSE);
    if (auto keys = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
      keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    if (auto pinch = settings.as<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5))
      pinch->put_IsPinchZoomEnabled(FALSE);
    if (auto swipe = settings.as<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6))
      swipe->put_IsSwipeNavigationEnabled(FALSE);
  }

  std::shared_ptr<windows::UiQueue> queue = queue_;
  ComPtr<ICoreWebView2> view = view_;
  glue_ = std::make_unique<windows::PageHostGlue>(windows::PageHostGlueSpec{
      .scheme = spec_.scheme,
      .window_label = spec_.window.label,
      .token = token_,
      .serve = spec_.serve,
      .on_page_call = spec_.handlers.on_page_call,
      .post_to_ui = [queue](std::function<void()> task) { queue->post(std::move(task)); },
      .send_to_page =
          [view](const std::wstring& json) { view->PostWebMessageAsJson(json.c_str()); },
  });
  windows::PageHostGlue* glue = glue_.get();
  ICoreWebView2Environment* environment = environment_.get();
  EventRegistrationToken token{};

  const std::wstring filter = glue->resource_filter();
  view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view_->add_WebResourceRequested(
      make_callback<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [glue, environment](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            return glue->on_resource_requested(environment, args);
          })
          .get(),
      &token);
  auto navigation = make_callback<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [glue](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        return glue->on_navigation_starting(args);
      });
  view_->add_NavigationStarting(navigation.get(), &token);
  view_->add_FrameNavigationStarting(navigation.get(), &token);
  view_->add_NewWindowRequested(
      make_callback<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [glue](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            return glue->on_new_window_requested(args);
          })
          .get(),
      &token);
  if (auto view4 = view_.as<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    view4->add_DownloadStarting(
        make_callback<ICoreWebView2DownloadStartingEventHandler>(
            IID_ICoreWebView2DownloadStartingEventHandler,
            [glue](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
              return glue->on_download_starting(args);
            })
            .get(),
        &token);
  }
  view_->add_WebMessageReceived(
      make_callback<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [glue](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            return glue->on_web_message(args);
          })
          .get(),
      &token);

  view_->add_ProcessFailed(make_callback<ICoreWebView2ProcessFailedEventHandler>(
                               IID_ICoreWebView2ProcessFailedEventHandler,
                               [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                 COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                 if (args && SUCCEEDED(args->get_ProcessFailedKind(&kind)))
                                   on_process_failed(kind);
                                 return S_OK;
                               })
                               .get(),
                           &token);
  view_->add_NavigationCompleted(
      make_callback<ICoreWebView2NavigationCompletedEventHandler>(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL ok = FALSE;
            if (args && SUCCEEDED(args->get_IsSuccess(&ok)) && ok) recovery_.page_loaded();
            return S_OK;
          })
          .get(),
      &token);

  // The bridge before the first page: the script is in place for every document from now on.
  const std::wstring script =
      to_utf16(webview2_bridge_script(spec_.scheme, token_, spec_.page_script)).value_or(L"");
  auto wait = std::make_shared<Completion<IUnknown>>();
  const HRESULT started = view_->AddScriptToExecuteOnDocumentCreated(
      script.c_str(),
      make_callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
          [wait](HRESULT error, LPCWSTR) { return wait->complete(error, nullptr); })
          .get());
  if (SUCCEEDED(started) && !pump_until(wait->done))
    return std::unexpected(std::string("페이지 브리지를 기다리다 끝남"));
  if (FAILED(started) || FAILED(wait->result))
    return std::unexpected("페이지 브리지를 등록할 수 없음 (" +
                           hresult_text(FAILED(started) ? started : wait->result) + ")");

  const std::wstring start = to_utf16(app_url(spec_.scheme, spec_.window.start_path)).value_or(L"");
  const HRESULT navigated = view_->Navigate(start.c_str());
  if (FAILED(navigated))
    return std::unexpected("첫 페이지를 열 수 없음 (" + hresult_text(navigated) + ")");
  return {};
}

void WindowsDesktop::fit_view() {
  if (!controller_ || !window_ || !window_->handle()) return;
  RECT bounds{};
  GetClientRect(window_->handle(), &bounds);
  controller_->put_Bounds(bounds);
}

void WindowsDesktop::on_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  const PageRecovery recovery = recovery_.failed(page_process_exit(kind));
  switch (recovery) {
    case PageRecovery::None:
      return;
    case PageRecovery::Reload:
      log()->warn("화면 프로세스가 끝남 (종류 {}): 페이지를 다시 읽음", static_cast<int>(kind));
      if (view_ && FAILED(view_->Reload())) queue_->post([this] { recreate_view(); });
      return;
    case PageRecovery::Recreate:
      log()->warn("웹 보기의 브라우저 프로세스가 끝남: 웹 보기를 다시 만듦");
      // Not inside the runtime's own event: the view is made again from the message loop.
      queue_->post([this] { recreate_view(); });
      return;
    case PageRecovery::GiveUp: {
      log()->error("{}", kPageGiveUpText);
      queue_->post([this] {
        const std::wstring text = to_utf16(kPageGiveUpText).value_or(L"");
        const std::wstring title = to_utf16(spec_.app_name).value_or(L"Morvik");
        MessageBoxW(window_ && window_->visible() ? window_->handle() : nullptr, text.c_str(),
                    title.c_str(), MB_OK | MB_ICONERROR);
      });
      return;
    }
  }
}

void WindowsDesktop::recreate_view() {
  if (!window_ || !window_->handle()) return;  // the window is gone: the program is ending
  if (controller_) controller_->Close();
  controller_ = nullptr;
  view_ = nullptr;
  glue_.reset();
  environment_ = nullptr;
  auto made = create_environment();
  if (made) made = create_controller();
  if (made) made = set_up_view();
  if (made) return;
  log()->error("웹 보기를 다시 만들 수 없음: {}", made.error());
  // One more failure in the row: made again once more, or given up.
  on_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
}

}  // namespace

std::expected<std::unique_ptr<Desktop>, std::string> make_desktop(DesktopSpec spec) {
  auto desktop = std::make_unique<WindowsDesktop>(std::move(spec));
  if (auto created = desktop->create(); !created) return std::unexpected(created.error());
  return desktop;
}

}  // namespace morvik::platform
