#pragma once
// The desktop framework the shell stands on: one window with an embedded web view showing pages
// of the application's own URL scheme, a bridge through which that page calls the application,
// a tray icon with a menu, and the event loop. GTK and WebKitGTK on Linux
// (platform/linux/gtk/); an interface, so the shell's window, tray and bridge logic is tested
// without a display (platform/testing/fake_desktop.h).
//
// Threads: every method of Desktop and DesktopWindow is called on the main loop's thread, except
// post(), tray_available() and the PageReply methods, which any thread may call. The handlers are
// called on the main loop's thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::platform {

// An image as rows of 8-bit RGBA pixels, top row first.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// One file that the application's URL scheme serves.
struct SchemeFile {
  std::string mime_type;  // "text/html; charset=utf-8"
  std::string body;
};

// Answers a request for `path` (the URL's path, "/index.html"); nothing for a path it does not
// serve. Called on the main loop's thread.
using SchemeHandler = std::function<std::optional<SchemeFile>(std::string_view path)>;

struct WindowSpec {
  std::string label;  // "main"
  std::string title;
  int width = 0;  // size of the restored window, logical pixels
  int height = 0;
  int min_width = 0;  // the smallest size the user can make it, logical pixels (0: no limit)
  int min_height = 0;
  bool maximized = false;
  std::string start_path;  // path of the first page on the app's scheme, "/index.html"
  std::optional<RgbaImage> icon;
};

// One call the page made through the bridge.
struct PageCall {
  std::string window_label;  // label of the window whose page called
  // True only for the top frame of a page of the app's own scheme, through the script the host
  // injected there. A call from anywhere else (another origin, a subframe) is false.
  bool local_ui = false;
  std::string body;  // the text the page sent (JSON)
};

// Completes one page call. Either method may be called from any thread, once; the answer reaches
// the page through the main loop. Dropping a reply without answering rejects the call.
class PageReply {
 public:
  virtual ~PageReply() = default;
  // Resolves the page's promise with the JSON value `json_text`.
  virtual void resolve(std::string json_text) = 0;
  // Rejects the page's promise with the plain string `message`.
  virtual void reject(std::string message) = 0;
};

// A click on the tray icon itself (not its menu).
enum class TrayIconEvent {
  PrimaryRelease,  // the primary button released over the icon
  Other,           // anything else the platform reports (secondary gestures, hovering)
};

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TraySpec {
  std::string id;  // the platform's identifier of the icon
  std::string tooltip;
  std::optional<RgbaImage> icon;
  std::vector<TrayMenuItem> items;
};

// What the framework calls back into the application.
struct DesktopHandlers {
  // The user asked to close the window `label`. True lets it close (the window is destroyed, and
  // with the last window the event loop ends with status 0); false keeps it.
  std::function<bool(std::string_view label)> on_close_requested;
  // A call from a page; the handler owns the reply.
  std::function<void(PageCall, std::unique_ptr<PageReply>)> on_page_call;
  std::function<void(std::string_view item_id)> on_tray_menu;
  std::function<void(TrayIconEvent)> on_tray_icon;
  // The system ends the program: the session ends (log-off, shutdown), or a termination signal.
  // True lets the framework end it now; false means the application ends itself (through
  // Desktop::quit or its own end), once what it is doing is finished or a bound has passed.
  std::function<bool()> on_end_session;
  // The system asks whether the session may end (Windows asks first, and the end may still be
  // cancelled): true while something is under way that the end must wait for (a run), when the
  // system is asked to wait. Answered at once; it ends nothing. Absent: nothing ever is.
  std::function<bool()> end_must_wait;
};

// Everything the framework is built from.
struct DesktopSpec {
  std::string app_name;  // product name, for the platform's program name and notifications
  // Names the application data folder (platform/app_data_dir.h), inside which a page host that
  // keeps data of its own (WebView2) puts it.
  std::string app_identifier;
  std::string scheme;  // the app's own URL scheme, "morvik"
  WindowSpec window;
  SchemeHandler serve;
  // Script run at document start in the top frame of every page of the app's scheme, before the
  // page's own scripts; it is what gives the page its bridge. It runs as the body of a function
  // whose one parameter `post(bodyText)` sends a call and returns a promise: resolved with the
  // parsed JSON value of PageReply::resolve, or rejected with the plain string of
  // PageReply::reject. No other script of the page can send a call that arrives as local_ui.
  std::string page_script;
  // Lets a WebDriver session take over the window. Only the sandbox build sets it.
  bool allow_automation = false;
  DesktopHandlers handlers;
};

// The one window.
class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  virtual std::string_view label() const = 0;
  // Each step may fail; false when it did.
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool unminimize() = 0;
  virtual bool focus() = 0;
  virtual bool visible() const = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The window labelled `label`, or null.
  virtual DesktopWindow* window(std::string_view label) = 0;
  // Builds the tray icon with its menu. Fails, with the platform's text, when the icon cannot be
  // made or no tray host exists to show it.
  virtual std::expected<void, std::string> build_tray(const TraySpec& spec) = 0;
  // Whether a tray icon is shown now (built, and a tray host showing it).
  virtual bool tray_available() const = 0;
  // Asks the user a yes-or-no question in a modal dialog over the window, and waits for the
  // answer: true for yes. False when no dialog can be shown.
  virtual bool confirm(std::string_view question) = 0;
  // Runs `task` on the main loop's thread, after the current event.
  virtual void post(std::function<void()> task) = 0;
  // Ends the event loop; run() then returns `exit_code`.
  virtual void quit(int exit_code) = 0;
  // Runs the event loop until quit() or the last window closes.
  virtual int run() = 0;
};

// The framework of the platform this program was built for, with its window created (and its
// first page loading) from `spec`. Fails when there is no display or the window cannot be made.
// Each platform's implementation file defines it.
std::expected<std::unique_ptr<Desktop>, std::string> make_desktop(DesktopSpec spec);

}  // namespace morvik::platform
