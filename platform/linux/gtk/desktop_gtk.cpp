// The desktop framework on GTK 3 and WebKitGTK 4.1: one toplevel window holding a web view that
// shows pages of the app's own URL scheme, a script-message bridge with replies, and the tray icon
// on libayatana-appindicator, shown by a StatusNotifier host or, through the indicator's fallback
// icon, by an XEmbed system tray. SIGTERM, SIGINT and SIGHUP (log-off, shutdown, `kill`, a
// terminal that goes) are the system's request to end, handled on the main loop. Everything here
// runs on the GTK main loop's thread except post(), tray_available() and the page replies.

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "platform/desktop.h"
#include "platform/host/page_host_policy.h"

namespace morvik::platform {

namespace {

std::shared_ptr<spdlog::logger> log() { return logger("morvik_platform::desktop"); }

// When this process's framework started, for the one log line of the first answered page call.
const auto process_start = std::chrono::steady_clock::now();
std::atomic<bool> first_answer_logged{false};
constexpr const char* kHandlerName = "morvikBridge";

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Queues `task` on the default main context; safe from any thread.
void post_to_main_loop(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)),
                  free_posted);
}

// True when `uri` is a page or file of the app's own scheme and host.
bool is_app_uri(const char* uri, const std::string& scheme) {
  return uri && is_app_url(uri, scheme);
}

// The JSON string literal of `text`, for building script source.
std::string js_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// A pixbuf copy of an RGBA image; null for an image whose size does not match its bytes.
GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The answer to one script message. The reply object and the JS context it lives in are kept
// referenced until the answer has been handed to WebKit on the main loop.
class WebKitPageReply final : public PageReply {
 public:
  WebKitPageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~WebKitPageReply() override {
    if (!answered_.load()) reject("응답 없이 끝난 호출");
  }

  void resolve(std::string json_text) override { finish("{\"value\":" + json_text + "}"); }
  void reject(std::string message) override {
    finish(nlohmann::json{{"error", std::move(message)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

 private:
  void finish(std::string envelope) {
    if (answered_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    post_to_main_loop([reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      if (!first_answer_logged.exchange(true)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - process_start)
                            .count();
        log()->info("첫 페이지 호출 응답 전달: 시작 후 {} ms", ms);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

class GtkDesktop;
bool xembed_tray_present();

class GtkDesktopWindow final : public DesktopWindow {
 public:
  GtkDesktopWindow(std::string label, GtkWindow* window)
      : label_(std::move(label)), window_(window) {}
  std::string_view label() const override { return label_; }
  bool show() override {
    if (!window_) return false;
    gtk_widget_show(GTK_WIDGET(window_));
    return true;
  }
  bool hide() override {
    if (!window_) return false;
    gtk_widget_hide(GTK_WIDGET(window_));
    return true;
  }
  bool unminimize() override {
    if (!window_) return false;
    gtk_window_deiconify(window_);
    return true;
  }
  bool focus() override {
    if (!window_) return false;
    gtk_window_present(window_);
    return true;
  }
  bool visible() const override { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
  void forget() { window_ = nullptr; }
  GtkWindow* gtk_window() const { return window_; }

 private:
  std::string label_;
  GtkWindow* window_;
};

class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(DesktopSpec spec) : spec_(std::move(spec)), token_(random_hex(16)) {}
  ~GtkDesktop() override {
    for (const guint source : signal_sources_) g_source_remove(source);
    if (session_bus_) g_object_unref(session_bus_);
  }

  std::expected<void, std::string> create() {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("디스플레이를 열 수 없음");
    g_set_prgname(spec_.app_name.c_str());
    g_set_application_name(spec_.app_name.c_str());
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
      signal_sources_.push_back(g_unix_signal_add(signal_number, on_end_signal, this));

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, spec_.scheme.c_str(), on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, spec_.scheme.c_str());
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
    if (spec_.allow_automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, kHandlerName, nullptr))
      return std::unexpected("페이지 브리지를 등록할 수 없음");
    g_signal_connect(content,
                     (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(on_script_message), this);
    const std::string allow = app_url(spec_.scheme, "/*");
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
        "is-controlled-by-automation", spec_.allow_automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create_view), this);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec_.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec_.window.width, spec_.window.height);
    if (spec_.window.min_width > 0 && spec_.window.min_height > 0) {
      GdkGeometry limits{};
      limits.min_width = spec_.window.min_width;
      limits.min_height = spec_.window.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    }
    if (spec_.window.icon) {
      if (GdkPixbuf* icon = pixbuf_from(*spec_.window.icon)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
      }
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    window_ = std::make_unique<GtkDesktopWindow>(spec_.window.label, GTK_WINDOW(window));
    if (spec_.window.maximized) gtk_window_maximize(GTK_WINDOW(window));
    gtk_widget_show_all(window);

    const std::string start = app_url(spec_.scheme, spec_.window.start_path);
    webkit_web_view_load_uri(view_, start.c_str());
    return {};
  }

  DesktopWindow* window(std::string_view label) override {
    if (window_ && window_->label() == label) return window_.get();
    return nullptr;
  }

  std::expected<void, std::string> build_tray(const TraySpec& spec) override;

  // The StatusNotifier connection is tracked by the indicator's signal; whether an XEmbed tray
  // shows the fallback icon is asked of the X server, on the main loop's thread only (elsewhere
  // the answer of the last look is given).
  bool tray_available() const override {
    if (!indicator_built_.load()) return false;
    if (g_main_context_is_owner(g_main_context_default()))
      xembed_tray_.store(xembed_tray_present());
    return status_notifier_connected_.load() || xembed_tray_.load();
  }

  bool confirm(std::string_view question) override {
    GtkWindow* parent = window_ ? window_->gtk_window() : nullptr;
    const std::string text(question);
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec_.app_name.c_str());
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return answer == GTK_RESPONSE_YES;
  }

  void post(std::function<void()> task) override { post_to_main_loop(std::move(task)); }

  void quit(int exit_code) override {
    exit_code_ = exit_code;
    if (running_) gtk_main_quit();
  }

  int run() override {
    running_ = true;
    gtk_main();
    running_ = false;
    return exit_code_;
  }

 private:
  // The page script inside the closure that holds the bridge's token and the message handler.
  std::string bridge_script() const {
    return "(function () {\n"
           "  'use strict';\n"
           "  const handler = window.webkit.messageHandlers." +
           std::string(kHandlerName) +
           ";\n"
           "  const token = " +
           js_string(token_) +
           ";\n"
           "  const post = (bodyText) => new Promise((resolve, reject) => {\n"
           "    handler.postMessage(JSON.stringify({ t: token, b: String(bodyText) })).then(\n"
           "      (text) => {\n"
           "        const answer = JSON.parse(text);\n"
           "        if (Object.prototype.hasOwnProperty.call(answer, 'error')) "
           "reject(answer.error);\n"
           "        else resolve(answer.value);\n"
           "      },\n"
           "      (error) => reject(String(error)));\n"
           "  });\n"
           "  (function (post) {\n" +
           spec_.page_script +
           "\n  })(post);\n"
           "})();\n";
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto file = answer_scheme_request(uri ? uri : "", self->spec_.scheme, self->spec_.serve);
    if (!file) {
      log()->warn("앱 주소 요청 거부({}): {}", file.error().status, file.error().reason);
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gint64>(file->body.size());
    GBytes* bytes = g_bytes_new(file->body.data(), file->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, file->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->mime_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    PageCall call{.window_label = self->spec_.window.label};
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      const auto message = nlohmann::json::parse(text ? text : "", nullptr, false);
      g_free(text);
      if (message.is_object() && message.contains("t") && message["t"].is_string() &&
          message.contains("b") && message["b"].is_string()) {
        call.body = message["b"].get<std::string>();
        call.local_ui = message["t"].get<std::string>() == self->token_ &&
                        is_app_uri(webkit_web_view_get_uri(self->view_), self->spec_.scheme);
      }
    }
    auto answer = std::make_unique<WebKitPageReply>(reply, jsc_value_get_context(value));
    if (self->spec_.handlers.on_page_call)
      self->spec_.handlers.on_page_call(std::move(call), std::move(answer));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_app_uri(uri, self->spec_.scheme)) {
          webkit_policy_decision_use(decision);
        } else {
          log()->warn("앱 밖으로의 이동 거부: {}", uri ? uri : "");
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        log()->warn("새 창 열기 거부");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
          log()->warn("내려받기 거부");
          webkit_policy_decision_ignore(decision);
        } else {
          webkit_policy_decision_use(decision);
        }
        return TRUE;
      }
      default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
  }

  static GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    log()->warn("내려받기 거부");
    webkit_download_cancel(download);
  }

  static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer self_ptr) {
    return static_cast<GtkDesktop*>(self_ptr)->view_;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->spec_.app_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), self);
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    const bool allow = !self->spec_.handlers.on_close_requested ||
                       self->spec_.handlers.on_close_requested(self->spec_.window.label);
    return allow ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    if (self->window_) self->window_->forget();
    self->view_ = nullptr;
    self->quit(0);
  }

  static void on_tray_item(GtkMenuItem* item, gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "morvik-id"));
    if (id && self->spec_.handlers.on_tray_menu) self->spec_.handlers.on_tray_menu(id);
  }

  // FALSE also when no StatusNotifier host is there at all: the indicator then falls back to an
  // XEmbed icon, which tray_available() looks for.
  static void on_tray_connection(AppIndicator*, gboolean connected, gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    self->status_notifier_connected_.store(connected);
    self->xembed_tray_.store(xembed_tray_present());
  }

  static gboolean on_end_signal(gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    log()->info("종료 신호를 받음");
    const bool end_now =
        !self->spec_.handlers.on_end_session || self->spec_.handlers.on_end_session();
    if (end_now) self->quit(0);
    return G_SOURCE_CONTINUE;
  }

  DesktopSpec spec_;
  const std::string token_;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkDesktopWindow> window_;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;
  std::vector<guint> signal_sources_;
  std::atomic<bool> indicator_built_{false};
  std::atomic<bool> status_notifier_connected_{false};
  mutable std::atomic<bool> xembed_tray_{false};
  bool running_ = false;
  int exit_code_ = 0;
};

// True when a StatusNotifier watcher (the tray host of current desktops) owns its bus name.
bool status_notifier_watcher_present(GDBusConnection* bus) {
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!answer) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned;
}

// True when an XEmbed system tray (older desktops) owns the tray selection of the screen.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

// Writes the tray image as a PNG into a folder only this user can read; the indicator takes
// icons by name from a folder.
std::expected<std::string, std::string> write_tray_icon(const RgbaImage& image,
                                                        const std::string& name) {
  GdkPixbuf* pixbuf = pixbuf_from(image);
  if (!pixbuf) return std::unexpected("트레이 아이콘 이미지가 올바르지 않음");
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/morvik-tray";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    g_object_unref(pixbuf);
    return std::unexpected("트레이 아이콘 폴더를 만들 수 없음: " + dir);
  }
  g_chmod(dir.c_str(), 0700);
  const std::string file = dir + "/" + name + ".png";
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error && error->message ? error->message : "알 수 없는 오류";
    g_clear_error(&error);
    return std::unexpected("트레이 아이콘을 쓸 수 없음: " + text);
  }
  return dir;
}

// Appends `dir` to the default icon theme's search path unless it is there already.
void add_icon_search_folder(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  for (gint i = 0; i < count && path && path[i]; ++i) present = present || dir == path[i];
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

std::expected<void, std::string> GtkDesktop::build_tray(const TraySpec& spec) {
  if (indicator_) return std::unexpected("트레이가 이미 있음");
  // The session bus is shared by everything in the process and is torn down with its last
  // reference; the window keeps one for its whole life, so the indicator, which connects on its
  // own a moment later, never meets a connection that is being closed.
  if (!session_bus_) {
    GError* error = nullptr;
    session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
  }
  const bool watcher = status_notifier_watcher_present(session_bus_);
  const bool xembed = xembed_tray_present();
  if (!watcher && !xembed) return std::unexpected("트레이를 표시할 알림 영역이 없음");

  const std::string icon_name = spec.id + "-tray";
  std::string theme_dir;
  if (spec.icon) {
    auto written = write_tray_icon(*spec.icon, icon_name);
    if (!written) return std::unexpected(written.error());
    theme_dir = *written;
  }
  indicator_ = app_indicator_new(spec.id.c_str(), spec.icon ? icon_name.c_str() : "",
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return std::unexpected("트레이 아이콘을 만들 수 없음");
  if (!theme_dir.empty()) {
    // The indicator's XEmbed fallback adds its theme folder to the default icon theme when it
    // shows the icon, and looks for the folder there first with a loop that, when the folder is
    // missing, reads on past the end of the search path array (a SEGV under AddressSanitizer).
    // The folder is put there first, so that loop finds it within the array.
    add_icon_search_folder(theme_dir);
    app_indicator_set_icon_theme_path(indicator_, theme_dir.c_str());
    app_indicator_set_icon_full(indicator_, icon_name.c_str(), spec.tooltip.c_str());
  }
  // The indicator protocol has no tooltip of its own; hosts show the title in its place.
  app_indicator_set_title(indicator_, spec.tooltip.c_str());

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const TrayMenuItem& item : spec.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(entry), "morvik-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    if (!first) first = entry;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // The host's activation gesture on the icon (a middle click on most hosts; the primary click
  // opens the menu there) acts as the menu's first item.
  if (first) app_indicator_set_secondary_activate_target(indicator_, first);
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_tray_connection), this);
  status_notifier_connected_.store(watcher);
  xembed_tray_.store(xembed);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  indicator_built_.store(true);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Desktop>, std::string> make_desktop(DesktopSpec spec) {
  auto desktop = std::make_unique<GtkDesktop>(std::move(spec));
  if (auto created = desktop->create(); !created) return std::unexpected(created.error());
  return desktop;
}

}  // namespace morvik::platform
