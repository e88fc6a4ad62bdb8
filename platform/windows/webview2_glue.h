#pragma once
// What the page host does when the web view asks it something: answer a request of the app's
// scheme, let a navigation go ahead or cancel it, refuse a new window or a download, take a
// message of the page to the bridge, and send each answer back with its call's id. Each method is
// the body of one WebView2 event handler; the decisions are the portable ones of
// platform/host/page_host_policy.h. A class of its own so that a test double of the few SDK objects
// involved drives it without a web view.
//
// Threads: the event methods run on the UI thread. The replies it hands out may be completed
// from any thread; their answers go through `post_to_ui` and are sent from the UI thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop.h"
#include "platform/windows/webview2_sdk.h"

namespace morvik::platform::windows {

struct PageHostGlueSpec {
  std::string scheme;
  std::string window_label;
  std::string token;  // the bridge script's secret, see webview2_bridge_script
  SchemeHandler serve;
  std::function<void(PageCall, std::unique_ptr<PageReply>)> on_page_call;
  // Runs a task on the UI thread; callable from any thread.
  std::function<void(std::function<void()>)> post_to_ui;
  // Sends one JSON text to the page (PostWebMessageAsJson); called on the UI thread only.
  std::function<void(const std::wstring& json)> send_to_page;
};

class PageHostGlue {
 public:
  explicit PageHostGlue(PageHostGlueSpec spec);

  // The filter of AddWebResourceRequestedFilter: every address of the app's scheme.
  std::wstring resource_filter() const;

  HRESULT on_resource_requested(ICoreWebView2Environment* environment,
                                ICoreWebView2WebResourceRequestedEventArgs* args);
  // A navigation of the page or of one of its frames.
  HRESULT on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT on_download_starting(ICoreWebView2DownloadStartingEventArgs* args);
  // A message of the top frame's document (WebView2 delivers frames' messages elsewhere).
  HRESULT on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);

 private:
  PageHostGlueSpec spec_;
};

// The text of a COM string the SDK handed out, freed afterwards; empty for null.
std::string take_co_string(LPWSTR text);

}  // namespace morvik::platform::windows
