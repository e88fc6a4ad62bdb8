// The baseline of the start-up benchmark: a bare WebKitGTK window (no shell, no tray, no store)
// that shows the same embedded page from the same scheme and answers every page call at once with
// null. It writes one line to standard error when the first answer has been handed to the page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/shell/lib/frontend.h"

namespace {

const auto started = std::chrono::steady_clock::now();
bool answered = false;

void serve(WebKitURISchemeRequest* request, gpointer) {
  auto file = morvik::shell::serve_frontend_file(morvik::shell::embedded_frontend(),
                                                 webkit_uri_scheme_request_get_path(request));
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(file->body.data(), file->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->body.size()),
                                   file->mime_type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  if (!answered) {
    answered = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    std::fprintf(stderr, "첫 페이지 호출 응답 전달: 시작 후 %lld ms\n", static_cast<long long>(ms));
  }
  return TRUE;
}

constexpr const char* kPageScript = R"JS(
(() => {
  const h = window.webkit.messageHandlers.bare;
  const invoke = (cmd, args) => h.postMessage(JSON.stringify({ cmd, args }));
  window.__DESKTOP__ = { core: { invoke } };
})();
)JS";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "morvik", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "morvik");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message),
                   nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 680);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "morvik://app/index.html");
  gtk_main();
  return 0;
}
