// A stand-in for the WebView2 runtime, built as a WebView2Loader.dll of our own, so that the real
// morvik.exe runs whole under wine, which has no runtime. Placed beside the program it is the
// loader the program finds. It plays the runtime's part for what the program calls: it creates
// the environment and the controller, records the options, the scheme registration, the settings,
// the filters and the scripts, loads the start page by asking the program for it and for the
// files it names through WebResourceRequested, and, in place of a renderer, plays the page's part
// from the test's orders: calls through WebMessageReceived, navigations, requests, new windows,
// downloads, a renderer or browser process that dies. What the program answers
// (PostWebMessageAsJson, the responses, the cancelled navigations) goes to a journal the test
// reads. Every method the program never calls answers E_NOTIMPL (stubs.h, written from the SDK's
// own WebView2.h, so that the vtables are the SDK's).
//
// The folder of the test is MORVIK_WEBVIEW2_STANDIN_DIR: the stand-in appends one JSON object a
// line to journal.jsonl there, and takes the test's orders from the files of inbox/ (one JSON
// object each, taken in name order and removed), polled on the program's UI thread. The orders:
//   {"op": "call", "id": N, "body": VALUE}    a call of the page's bridge (the token taken from
//        the script the program added; "token", "source" and "as_json" change what is sent)
//   {"op": "message", "text": T, "source": URI, "as_json": B}   any message of the page
//   {"op": "navigate" | "frame_navigate" | "new_window" | "download" | "request", "uri": URI}
//   {"op": "fail", "kind": "renderer" | "browser"}    the page's or the browser's process exits
//   {"op": "refuse_environments", "count": N}        the next N environments fail to start
//   {"op": "end_session", "message": "query" | "end", "ending": B, "logoff": B}
//        WM_QUERYENDSESSION / WM_ENDSESSION sent to the controller's window, the answer recorded
//   {"op": "post", "class": NAME, "message": M, "registered": NAME, "wparam": W, "lparam": L}
//        a message posted to the top-level window of class NAME (the tray's menu command)
//   {"op": "place", "restore": B, "width": W, "height": H}   the window restored, resized (outer)
//   {"op": "window"}                                 the window's state recorded
//   {"op": "message_box_answer", "value": N}         what the next message boxes answer
// Besides, the program's ShutdownBlockReasonCreate/Destroy and MessageBoxW are recorded (a
// message box is answered at once, as a user would, so that no test waits on it).

#include <windows.h>
// clang-format off
#include <objidl.h>
#include <oaidl.h>
#include <WebView2.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "stubs.h"

namespace morvik::standin {

namespace {

using nlohmann::json;

std::string utf8(const wchar_t* text) {
  if (!text || !*text) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

HRESULT co_string(const std::wstring& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(text.c_str(), text.c_str() + text.size() + 1, *out);
  return S_OK;
}

// An out-parameter's answer: the value, or E_POINTER when the caller gave no place for it.
template <typename T, typename V>
HRESULT hand_out(T* out, V value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

// What the runtime answers on a view whose browser process has gone.
const HRESULT kGone = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// ---- the journal ----

class Journal {
 public:
  void open(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
    std::error_code ec;
    std::filesystem::create_directories(folder_ / L"inbox", ec);
    out_.open(folder_ / L"journal.jsonl", std::ios::app | std::ios::binary);
  }
  const std::filesystem::path& folder() const { return folder_; }
  void write(json event) {
    std::lock_guard lock(mutex_);
    if (!out_) return;
    event["seq"] = ++seq_;
    event["ms"] = GetTickCount64();
    out_ << event.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::filesystem::path folder_;
  std::ofstream out_;
  uint64_t seq_ = 0;
};

Journal& journal() {
  static Journal* j = new Journal;  // lives to the end of the process, past static destructors
  return *j;
}

// ---- COM objects ----

// A COM object of `Base` (a NotImpl_ class of stubs.h), answering to the IIDs of its interface
// and of those it extends.
template <typename Base>
class Com : public Base {
 public:
  virtual ~Com() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (Base::answers(riid)) {
      *out = static_cast<Base*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// An owning pointer of one reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  static Ref adopt(T* raw) {
    Ref r;
    r.ptr_ = raw;
    return r;
  }
  static Ref share(T* raw) {
    if (raw) raw->AddRef();
    return adopt(raw);
  }
  Ref(const Ref& o) : ptr_(o.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  Ref& operator=(Ref o) {
    std::swap(ptr_, o.ptr_);
    return *this;
  }
  ~Ref() {
    if (ptr_) ptr_->Release();
  }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_; }
  // Hands a new reference to an out parameter.
  HRESULT give(T** out) const {
    if (!out) return E_POINTER;
    *out = ptr_;
    if (ptr_) ptr_->AddRef();
    return S_OK;
  }

 private:
  T* ptr_ = nullptr;
};

// The handlers of one event.
template <typename Handler>
class Event {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_POINTER;
    token->value = ++next_;
    handlers_.emplace_back(token->value, Ref<Handler>::share(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(handlers_, [&](const auto& h) { return h.first == token.value; });
    return S_OK;
  }
  size_t size() const { return handlers_.size(); }
  template <typename... Args>
  void raise(Args... args) {
    const auto handlers = handlers_;  // a handler may remove itself
    for (const auto& h : handlers) h.second->Invoke(args...);
  }

 private:
  int64_t next_ = 0;
  std::vector<std::pair<int64_t, Ref<Handler>>> handlers_;
};

class Deferral final : public Com<NotImpl_ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> done) : done_(std::move(done)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (auto done = std::exchange(done_, nullptr)) done();
    return S_OK;
  }

 private:
  std::function<void()> done_;
};

std::string read_stream(IStream* stream) {
  std::string bytes;
  if (!stream) return bytes;
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  char buffer[16384];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof(buffer), &got)) && got > 0)
    bytes.append(buffer, got);
  return bytes;
}

class Response final : public Com<NotImpl_ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::wstring reason, std::wstring headers)
      : content_(Ref<IStream>::share(content)),
        status_(status),
        reason_(std::move(reason)),
        headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    return content_.give(content);
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = Ref<IStream>::share(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    return hand_out(status, status_);
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
    return co_string(reason_, reason);
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    reason_ = reason ? reason : L"";
    return S_OK;
  }
  json describe() const {
    const std::string body = read_stream(content_.get());
    json out{{"status", status_},
             {"reason", utf8(reason_.c_str())},
             {"headers", utf8(headers_.c_str())},
             {"bytes", body.size()}};
    out["body_head"] = body.substr(0, 200);
    return out;
  }
  std::string body() const { return read_stream(content_.get()); }
  int status() const { return status_; }

 private:
  Ref<IStream> content_;
  int status_;
  std::wstring reason_;
  std::wstring headers_;
};

class Request final : public Com<NotImpl_ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    return co_string(L"GET", method);
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    return hand_out(content, nullptr);
  }

 private:
  std::wstring uri_;
};

class ResourceRequestedArgs final : public Com<NotImpl_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceRequestedArgs(std::wstring uri)
      : request_(Ref<Request>::adopt(new Request(std::move(uri)))) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    if (!request) return E_POINTER;
    *request = request_.get();
    request_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    if (!response) return E_POINTER;
    *response = response_.get();
    if (*response) (*response)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = Ref<ICoreWebView2WebResourceResponse>::share(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    if (!deferral) return E_POINTER;
    deferred_ = true;
    *deferral = new Deferral([this] { completed_ = true; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    return hand_out(context, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
  }
  // The response the program gave, if it is one of ours.
  Response* response() const { return static_cast<Response*>(response_.get()); }
  bool deferred() const { return deferred_; }

 private:
  Ref<Request> request_;
  Ref<ICoreWebView2WebResourceResponse> response_;
  bool deferred_ = false;
  bool completed_ = false;
};

class NavigationArgs final : public Com<NotImpl_ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationArgs(std::wstring uri, UINT64 id) : uri_(std::move(uri)), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    return hand_out(value, FALSE);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
    return hand_out(value, FALSE);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return hand_out(cancel, cancel_); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return hand_out(id, id_); }
  bool cancelled() const { return cancel_; }

 private:
  std::wstring uri_;
  UINT64 id_;
  BOOL cancel_ = FALSE;
};

class CompletedArgs final : public Com<NotImpl_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  CompletedArgs(bool success, UINT64 id) : success_(success), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
    return hand_out(value, success_);
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    return hand_out(status, success_ ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                                     : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override { return hand_out(id, id_); }

 private:
  bool success_;
  UINT64 id_;
};

class NewWindowArgs final : public Com<NotImpl_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    return hand_out(handled, handled_);
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
    new_window_ = window != nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    return hand_out(value, TRUE);
  }
  bool handled() const { return handled_; }
  bool new_window() const { return new_window_; }

 private:
  std::wstring uri_;
  BOOL handled_ = FALSE;
  bool new_window_ = false;
};

class DownloadArgs final : public Com<NotImpl_ICoreWebView2DownloadStartingEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return hand_out(cancel, cancel_); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    return hand_out(handled, handled_);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override {
    return co_string(L"C:\\users\\Public\\Downloads\\download", path);
  }
  bool cancelled() const { return cancel_; }
  bool handled() const { return handled_; }

 private:
  BOOL cancel_ = FALSE;
  BOOL handled_ = FALSE;
};

class MessageArgs final : public Com<NotImpl_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text, bool is_string)
      : source_(std::move(source)), text_(std::move(text)), is_string_(is_string) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    return co_string(source_, source);
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json_text) override {
    if (is_string_) return co_string(wide(json(utf8(text_.c_str())).dump()), json_text);
    return co_string(text_, json_text);
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    if (!text) return E_POINTER;
    if (!is_string_) {
      *text = nullptr;
      return E_INVALIDARG;  // what the runtime answers for a message that is not a string
    }
    return co_string(text_, text);
  }

 private:
  std::wstring source_;
  std::wstring text_;
  bool is_string_;
};

class ProcessFailedArgs final : public Com<NotImpl_ICoreWebView2ProcessFailedEventArgs2> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    return hand_out(kind, kind_);
  }
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* reason) override {
    return hand_out(reason, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
  }
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* code) override {
    if (!code) return E_POINTER;
    *code = -1073741819;  // 0xC0000005, as a crashed process ends
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* text) override {
    return co_string(L"", text);
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class BrowserExitedArgs final : public Com<NotImpl_ICoreWebView2BrowserProcessExitedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE
  get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* kind) override {
    return hand_out(kind, COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override { return hand_out(id, 4242); }
};

class Settings final : public Com<NotImpl_ICoreWebView2Settings6> {
 public:
  HRESULT put_flag(const char* name, BOOL value) override {
    flags_[name] = value;
    journal().write({{"event", "setting"}, {"name", name}, {"value", value != FALSE}});
    return S_OK;
  }
  HRESULT get_flag(const char* name, BOOL* value) override {
    if (!value) return E_POINTER;
    auto it = flags_.find(name);
    *value = it == flags_.end() ? TRUE : it->second;  // the runtime's defaults are on
    return S_OK;
  }

 private:
  std::map<std::string, BOOL> flags_;
};

// ---- the runtime: its queue on the program's UI thread, the test's orders ----

class View;
class Environment;

class Runtime {
 public:
  static Runtime& get() {
    static Runtime* r = new Runtime;
    return *r;
  }

  // On the thread that asks for the first environment: the program's UI thread.
  void start();
  // Runs `task` on the UI thread, after the current message.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    PostMessageW(window_, WM_APP, 0, 0);
  }

  int take_refusal() {
    if (refuse_environments_ <= 0) return 0;
    return refuse_environments_--;
  }
  int environments_made() { return ++environments_; }
  void set_current(View* view);
  View* current() const { return current_.get(); }
  void forget(View* view);
  int message_box_answer(UINT type) const {
    if (message_box_answer_) return message_box_answer_;
    const UINT buttons = type & 0xF;
    return buttons == MB_YESNO || buttons == MB_YESNOCANCEL ? IDNO : IDOK;
  }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void run_tasks();
  void poll_inbox();
  void order(const json& order);

  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  HWND window_ = nullptr;
  bool in_order_ = false;
  int refuse_environments_ = 0;
  int environments_ = 0;
  int message_box_answer_ = 0;
  Ref<View> current_;
};

// A glob of AddWebResourceRequestedFilter: "*" stands for any text.
bool glob_matches(const std::wstring& pattern, const std::wstring& text) {
  size_t p = 0, t = 0, star = std::wstring::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::wstring::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// The bridge token of the program's document script, when it has one.
std::string token_of(const std::wstring& script) {
  static const std::regex kToken(R"re(const token = ("(?:[^"\\]|\\.)*");)re");
  std::smatch match;
  const std::string text = utf8(script.c_str());
  if (!std::regex_search(text, match, kToken)) return {};
  try {
    return json::parse(match[1].str()).get<std::string>();
  } catch (...) {
    return {};
  }
}

// The addresses of the scripts a page names, resolved against the page's address.
std::vector<std::wstring> scripts_of(const std::string& html, const std::wstring& page) {
  static const std::regex kScript(R"re(<script[^>]*\bsrc\s*=\s*"([^"]+)")re", std::regex::icase);
  std::vector<std::wstring> out;
  const std::wstring folder = page.substr(0, page.rfind(L'/') + 1);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kScript);
       it != std::sregex_iterator(); ++it) {
    std::string src = (*it)[1].str();
    if (src.find("://") != std::string::npos) {
      out.push_back(wide(src));
    } else {
      if (src.rfind("./", 0) == 0) src = src.substr(2);
      if (!src.empty() && src[0] == '/')
        out.push_back(page.substr(0, page.find(L'/', page.find(L"://") + 3)) + wide(src));
      else
        out.push_back(folder + wide(src));
    }
  }
  return out;
}

class Environment final : public Com<NotImpl_ICoreWebView2Environment5> {
 public:
  explicit Environment(int number) : number_(number) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    return hand_out(response,
                    new Response(content, status, reason ? reason : L"", headers ? headers : L""));
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    return co_string(L"131.0.2903.40 (stand-in)", version);
  }
  HRESULT STDMETHODCALLTYPE
  add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                           EventRegistrationToken* token) override {
    journal().write({{"event", "handler_added"}, {"name", "BrowserProcessExited"}});
    return exited_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken token) override {
    return exited_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE
  add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                 EventRegistrationToken* token) override {
    if (!token) return E_POINTER;
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
    return S_OK;
  }

  // The browser process exits: every view of it fails, then the environment says so.
  void fail();
  bool alive() const { return alive_; }
  int number() const { return number_; }
  void adopt(View* view) { views_.push_back(Ref<View>::share(view)); }

 private:
  int number_;
  bool alive_ = true;
  std::vector<Ref<View>> views_;
  Event<ICoreWebView2BrowserProcessExitedEventHandler> exited_;
};

class View final : public Com<NotImpl_ICoreWebView2_4> {
 public:
  View(Environment* environment, HWND parent)
      : environment_(Ref<Environment>::share(environment)),
        parent_(parent),
        settings_(Ref<Settings>::adopt(new Settings)) {}

  HWND parent() const { return parent_; }
  Environment* environment() const { return environment_.get(); }
  bool usable() const { return !gone_ && !closed_; }
  void close() { closed_ = true; }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    if (!settings) return E_POINTER;
    *settings = settings_.get();
    settings_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return co_string(document_, uri); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (!usable()) return kGone;
    if (!uri) return E_INVALIDARG;
    const std::wstring target = uri;
    journal().write({{"event", "navigate"}, {"uri", utf8(uri)}});
    Ref<View> self = Ref<View>::share(this);
    Runtime::get().post([self, target] { self->load(target, false); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (!usable()) return kGone;
    journal().write({{"event", "reload"}, {"uri", utf8(document_.c_str())}});
    Ref<View> self = Ref<View>::share(this);
    const std::wstring target = document_;
    Runtime::get().post([self, target] { self->load(target, false); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override { return hand_out(id, 4242); }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    if (!usable()) return kGone;
    if (!script) return E_INVALIDARG;
    scripts_.emplace_back(script);
    const std::string token = token_of(scripts_.back());
    journal().write(
        {{"event", "script_added"}, {"bytes", utf8(script).size()}, {"has_token", !token.empty()}});
    const std::wstring id = std::to_wstring(scripts_.size());
    if (handler) {
      auto done =
          Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(handler);
      Runtime::get().post([done, id] { done->Invoke(S_OK, id.c_str()); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (!usable()) return kGone;
    journal().write({{"event", "execute_script"}, {"script", utf8(script)}});
    if (handler) {
      auto done = Ref<ICoreWebView2ExecuteScriptCompletedHandler>::share(handler);
      Runtime::get().post([done] { done->Invoke(S_OK, L"null"); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override {
    if (!usable()) return kGone;
    const std::string body = utf8(text);
    json event{{"event", "posted"}};
    try {
      event["json"] = json::parse(body);
    } catch (...) {
      event["raw"] = body;
    }
    journal().write(event);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    if (!usable()) return kGone;
    journal().write({{"event", "posted_string"}, {"text", utf8(text)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (!uri) return E_INVALIDARG;
    filters_.emplace_back(uri);
    journal().write(
        {{"event", "filter"}, {"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    if (uri) std::erase(filters_, std::wstring(uri));
    return S_OK;
  }

#define STANDIN_EVENT(Name, Handler, member)                                                       \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
    journal().write({{"event", "handler_added"}, {"name", #Name}});                                \
    return member.add(handler, token);                                                             \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                 \
    return member.remove(token);                                                                   \
  }
  STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, requested_)
  STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, starting_)
  STANDIN_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler,
                frame_starting_)
  STANDIN_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, completed_)
  STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_)
  STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, message_)
  STANDIN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, failed_)
  STANDIN_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, download_)
#undef STANDIN_EVENT

  // The page at `uri` loads: the navigation is asked for, the page and the scripts it names
  // are requested, the document's scripts (the program's) run.
  void load(const std::wstring& uri, bool frame) {
    if (!usable()) return;
    const UINT64 id = ++navigations_;
    auto args = Ref<NavigationArgs>::adopt(new NavigationArgs(uri, id));
    (frame ? frame_starting_ : starting_).raise(this, args.get());
    journal().write({{"event", "navigation"},
                     {"uri", utf8(uri.c_str())},
                     {"frame", frame},
                     {"cancelled", args->cancelled()}});
    if (frame || args->cancelled()) {
      if (!frame) {
        auto done = Ref<CompletedArgs>::adopt(new CompletedArgs(false, id));
        completed_.raise(this, done.get());
      }
      return;
    }
    document_ = uri;
    token_.clear();
    renderer_gone_ = false;
    std::string page;
    if (Response* answer = request(uri); answer && answer->status() == 200) page = answer->body();
    for (const std::wstring& script : scripts_of(page, uri)) request(script);
    for (const std::wstring& script : scripts_) {
      if (std::string token = token_of(script); !token.empty()) token_ = token;
    }
    journal().write({{"event", "document"},
                     {"uri", utf8(uri.c_str())},
                     {"bytes", page.size()},
                     {"bridge", !token_.empty()}});
    auto done = Ref<CompletedArgs>::adopt(new CompletedArgs(true, id));
    completed_.raise(this, done.get());
  }

  // One request of the page; the response, when the program gave one of ours.
  Response* request(const std::wstring& uri) {
    bool filtered = false;
    for (const std::wstring& filter : filters_) filtered = filtered || glob_matches(filter, uri);
    if (!filtered) {
      journal().write({{"event", "request"}, {"uri", utf8(uri.c_str())}, {"filtered", false}});
      return nullptr;
    }
    auto args = Ref<ResourceRequestedArgs>::adopt(new ResourceRequestedArgs(uri));
    requested_.raise(this, args.get());
    json event{{"event", "request"},
               {"uri", utf8(uri.c_str())},
               {"filtered", true},
               {"deferred", args->deferred()}};
    Response* answer = args->response();
    if (answer) event.update(answer->describe());
    journal().write(event);
    kept_.push_back(args);  // the response stays readable for the page's scripts
    if (kept_.size() > 16) kept_.erase(kept_.begin());
    return answer;
  }

  void frame_navigate(const std::wstring& uri) { load(uri, true); }

  void new_window(const std::wstring& uri) {
    auto args = Ref<NewWindowArgs>::adopt(new NewWindowArgs(uri));
    new_window_.raise(this, args.get());
    journal().write({{"event", "new_window"},
                     {"uri", utf8(uri.c_str())},
                     {"handled", args->handled()},
                     {"new_window", args->new_window()}});
  }

  void download() {
    auto args = Ref<DownloadArgs>::adopt(new DownloadArgs);
    download_.raise(this, args.get());
    journal().write(
        {{"event", "download"}, {"cancelled", args->cancelled()}, {"handled", args->handled()}});
  }

  // A message of the page; its source is the document unless `source` is given.
  void message(const std::wstring& text, const std::wstring* source, bool is_string) {
    if (!usable() || renderer_gone_) {
      journal().write({{"event", "order_refused"}, {"reason", "no page to send from"}});
      return;
    }
    auto args =
        Ref<MessageArgs>::adopt(new MessageArgs(source ? *source : document_, text, is_string));
    message_.raise(this, args.get());
  }
  const std::string& token() const { return token_; }
  const std::wstring& document() const { return document_; }

  void fail(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      gone_ = true;
    } else {
      renderer_gone_ = true;
      token_.clear();
    }
    journal().write({{"event", "process_failed"},
                     {"kind", static_cast<int>(kind)},
                     {"handlers", failed_.size()}});
    auto args = Ref<ProcessFailedArgs>::adopt(new ProcessFailedArgs(kind));
    failed_.raise(this, args.get());
  }

 private:
  Ref<Environment> environment_;
  HWND parent_;
  Ref<Settings> settings_;
  std::vector<std::wstring> filters_;
  std::vector<std::wstring> scripts_;
  std::vector<Ref<ResourceRequestedArgs>> kept_;
  std::wstring document_;
  std::string token_;
  UINT64 navigations_ = 0;
  bool gone_ = false;
  bool closed_ = false;
  bool renderer_gone_ = false;
  Event<ICoreWebView2WebResourceRequestedEventHandler> requested_;
  Event<ICoreWebView2NavigationStartingEventHandler> starting_;
  Event<ICoreWebView2NavigationStartingEventHandler> frame_starting_;
  Event<ICoreWebView2NavigationCompletedEventHandler> completed_;
  Event<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  Event<ICoreWebView2WebMessageReceivedEventHandler> message_;
  Event<ICoreWebView2ProcessFailedEventHandler> failed_;
  Event<ICoreWebView2DownloadStartingEventHandler> download_;
};

class Controller final : public Com<NotImpl_ICoreWebView2Controller> {
 public:
  explicit Controller(View* view) : view_(Ref<View>::share(view)) {}
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    if (!view) return E_POINTER;
    *view = view_.get();
    view_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
    return hand_out(visible, visible_);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    if (!view_->usable()) return kGone;
    if (visible != visible_) journal().write({{"event", "visible"}, {"value", visible != FALSE}});
    visible_ = visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override { return hand_out(bounds, bounds_); }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    if (!view_->usable()) return kGone;
    if (!EqualRect(&bounds, &bounds_))
      journal().write({{"event", "bounds"},
                       {"width", bounds.right - bounds.left},
                       {"height", bounds.bottom - bounds.top}});
    bounds_ = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override { return hand_out(zoom, zoom_); }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override {
    zoom_ = zoom;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
    zoom_ = zoom;
    return put_Bounds(bounds);
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    return view_->usable() ? S_OK : kGone;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    return hand_out(parent, view_->parent());
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (!closed_) journal().write({{"event", "controller_closed"}});
    closed_ = true;
    view_->close();
    Runtime::get().forget(view_.get());
    return S_OK;
  }
#define STANDIN_QUIET_EVENT(Name, Handler)                                                 \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler*, EventRegistrationToken* token) override { \
    if (!token) return E_POINTER;                                                          \
    token->value = 1;                                                                      \
    return S_OK;                                                                           \
  }                                                                                        \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken) override { return S_OK; }
  STANDIN_QUIET_EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)
  STANDIN_QUIET_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
  STANDIN_QUIET_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
  STANDIN_QUIET_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
  STANDIN_QUIET_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler)
#undef STANDIN_QUIET_EVENT

  bool visible() const { return visible_; }
  RECT bounds() const { return bounds_; }

 private:
  Ref<View> view_;
  BOOL visible_ = TRUE;
  RECT bounds_{};
  double zoom_ = 1.0;
  bool closed_ = false;
};

HRESULT Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  if (!alive_) return kGone;
  if (!handler) return E_POINTER;
  auto done = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
  Ref<Environment> self = Ref<Environment>::share(this);
  Runtime::get().post([self, done, parent] {
    if (!self->alive_) {
      done->Invoke(kGone, nullptr);
      return;
    }
    auto view = Ref<View>::adopt(new View(self.get(), parent));
    auto controller = Ref<Controller>::adopt(new Controller(view.get()));
    self->adopt(view.get());
    Runtime::get().set_current(view.get());
    char window[32];
    std::snprintf(window, sizeof(window), "%p", static_cast<void*>(parent));
    journal().write({{"event", "controller_created"},
                     {"environment", self->number_},
                     {"parent", window},
                     {"parent_is_window", IsWindow(parent) != FALSE}});
    done->Invoke(S_OK, controller.get());
  });
  return S_OK;
}

void Environment::fail() {
  if (!alive_) return;
  alive_ = false;
  const auto views = views_;
  for (const Ref<View>& view : views)
    view->fail(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  auto args = Ref<BrowserExitedArgs>::adopt(new BrowserExitedArgs);
  exited_.raise(this, args.get());
  journal().write({{"event", "browser_exited"}, {"environment", number_}});
}

void Runtime::set_current(View* view) { current_ = Ref<View>::share(view); }

void Runtime::forget(View* view) {
  if (current_.get() == view) current_ = Ref<View>();
}

// ---- what the program calls in the system, recorded ----

using BlockCreateFn = BOOL(WINAPI*)(HWND, LPCWSTR);
using BlockDestroyFn = BOOL(WINAPI*)(HWND);
using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
BlockCreateFn original_block_create = nullptr;
BlockDestroyFn original_block_destroy = nullptr;

BOOL WINAPI recorded_block_create(HWND window, LPCWSTR reason) {
  const BOOL made = original_block_create ? original_block_create(window, reason) : TRUE;
  journal().write(
      {{"event", "block_reason_create"}, {"text", utf8(reason)}, {"ok", made != FALSE}});
  return made;
}

BOOL WINAPI recorded_block_destroy(HWND window) {
  const BOOL done = original_block_destroy ? original_block_destroy(window) : TRUE;
  journal().write({{"event", "block_reason_destroy"}, {"ok", done != FALSE}});
  return done;
}

// Answered at once, as the user would, so that no test waits on a dialog.
int WINAPI recorded_message_box(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  const int answer = Runtime::get().message_box_answer(type);
  journal().write({{"event", "message_box"},
                   {"text", utf8(text)},
                   {"caption", utf8(caption)},
                   {"type", type},
                   {"answer", answer}});
  return answer;
}

// Points the program's import of `dll`!`name` at `replacement`; the import it had, or null.
void* redirect_import(const char* dll, const char* name, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!imports.VirtualAddress) return nullptr;
  void* original = nullptr;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name;
       ++d) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    if (!d->OriginalFirstThunk) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (lstrcmpA(reinterpret_cast<const char*>(by_name->Name), name) != 0) continue;
      DWORD old = 0;
      VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &old);
      original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof(void*), old, &old);
    }
  }
  return original;
}

// ---- the runtime's queue and the test's orders ----

constexpr UINT_PTR kInboxTimer = 1;

void Runtime::start() {
  if (window_) return;
  std::filesystem::path folder;
  wchar_t value[32768];
  const DWORD n = GetEnvironmentVariableW(L"MORVIK_WEBVIEW2_STANDIN_DIR", value, 32768);
  if (n > 0 && n < 32768) {
    folder = std::filesystem::path(std::wstring(value, n));
  } else {
    wchar_t module[MAX_PATH];
    HMODULE self = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&Runtime::get), &self);
    GetModuleFileNameW(self, module, MAX_PATH);
    folder = std::filesystem::path(module).parent_path() / L"standin";
  }
  journal().open(folder);

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &Runtime::window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"MorvikWebView2StandIn";
  RegisterClassExW(&window_class);
  window_ = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                            nullptr, window_class.hInstance, nullptr);
  SetTimer(window_, kInboxTimer, 50, nullptr);

  original_block_create = reinterpret_cast<BlockCreateFn>(redirect_import(
      "user32.dll", "ShutdownBlockReasonCreate", reinterpret_cast<void*>(&recorded_block_create)));
  original_block_destroy = reinterpret_cast<BlockDestroyFn>(
      redirect_import("user32.dll", "ShutdownBlockReasonDestroy",
                      reinterpret_cast<void*>(&recorded_block_destroy)));
  const bool boxes = redirect_import("user32.dll", "MessageBoxW",
                                     reinterpret_cast<void*>(&recorded_message_box)) != nullptr;
  journal().write({{"event", "started"},
                   {"pid", GetCurrentProcessId()},
                   {"block_reason_recorded", original_block_create != nullptr},
                   {"message_boxes_recorded", boxes}});
}

LRESULT CALLBACK Runtime::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Runtime& self = get();
  if (message == WM_APP) {
    self.run_tasks();
    return 0;
  }
  if (message == WM_TIMER && wparam == kInboxTimer) {
    self.poll_inbox();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void Runtime::run_tasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

void Runtime::poll_inbox() {
  if (in_order_) return;  // an order's handler is running a loop of its own
  const std::filesystem::path inbox = journal().folder() / L"inbox";
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(inbox, ec))
    if (entry.path().extension() == L".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::string text;
    {
      std::ifstream in(file, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(file, ec);
    json parsed;
    try {
      parsed = json::parse(text);
    } catch (const std::exception& e) {
      journal().write({{"event", "order_unreadable"}, {"file", file.filename().string()}});
      continue;
    }
    in_order_ = true;
    try {
      order(parsed);
    } catch (const std::exception& e) {
      journal().write({{"event", "order_failed"}, {"order", parsed}, {"error", e.what()}});
    }
    in_order_ = false;
    journal().write({{"event", "order_done"}, {"tag", parsed.value("tag", "")}});
  }
}

void Runtime::order(const json& o) {
  const std::string op = o.value("op", "");
  journal().write({{"event", "order"}, {"op", op}, {"tag", o.value("tag", "")}});
  View* view = current_.get();
  const auto need_view = [&]() {
    if (view && view->usable()) return true;
    journal().write({{"event", "order_refused"}, {"op", op}, {"reason", "no web view"}});
    return false;
  };
  const std::wstring uri = wide(o.value("uri", ""));
  if (op == "call" || op == "message") {
    if (!need_view()) return;
    std::string text;
    if (op == "call") {
      const json& body = o.at("body");
      json message{{"t", o.contains("token") ? o.at("token").get<std::string>() : view->token()},
                   {"id", o.at("id")},
                   {"body", body.is_string() ? body.get<std::string>() : body.dump()}};
      text = message.dump();
    } else if (o.contains("repeat")) {
      text.assign(o.at("repeat").get<size_t>(), o.value("char", "x")[0]);
    } else {
      text = o.at("text").get<std::string>();
    }
    const std::wstring source = wide(o.value("source", ""));
    const bool as_json = o.value("as_json", false);
    journal().write(
        {{"event", "message_sent"}, {"id", o.value("id", json())}, {"bytes", text.size()}});
    view->message(wide(text), o.contains("source") ? &source : nullptr, !as_json);
  } else if (op == "navigate") {
    if (need_view()) view->load(uri, false);
  } else if (op == "frame_navigate") {
    if (need_view()) view->frame_navigate(uri);
  } else if (op == "new_window") {
    if (need_view()) view->new_window(uri);
  } else if (op == "download") {
    if (need_view()) view->download();
  } else if (op == "request") {
    if (need_view()) view->request(uri);
  } else if (op == "fail") {
    if (!need_view()) return;
    if (o.value("kind", "") == "browser")
      view->environment()->fail();
    else
      view->fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  } else if (op == "refuse_environments") {
    refuse_environments_ = o.value("count", 0);
  } else if (op == "message_box_answer") {
    message_box_answer_ = o.value("value", 0);
  } else if (op == "end_session") {
    HWND window = view ? view->parent() : nullptr;
    const bool query = o.value("message", "query") == "query";
    const LPARAM why = o.value("logoff", true) ? ENDSESSION_LOGOFF : 0;
    const WPARAM ending = o.value("ending", true) ? TRUE : FALSE;
    journal().write({{"event", "end_session_sending"}, {"query", query}});
    const LRESULT answer =
        SendMessageW(window, query ? WM_QUERYENDSESSION : WM_ENDSESSION, query ? 0 : ending, why);
    journal().write({{"event", "end_session"},
                     {"query", query},
                     {"ending", ending != FALSE},
                     {"result", static_cast<int64_t>(answer)}});
  } else if (op == "post") {
    const std::wstring name = wide(o.value("class", ""));
    HWND target = name.empty() && view ? view->parent() : FindWindowW(name.c_str(), nullptr);
    UINT message = o.value("message", 0u);
    if (o.contains("registered"))
      message = RegisterWindowMessageW(wide(o.at("registered").get<std::string>()).c_str());
    const WPARAM wparam = o.value("wparam", static_cast<uint64_t>(0));
    const LPARAM lparam = o.value("lparam", static_cast<int64_t>(0));
    const BOOL posted = target ? PostMessageW(target, message, wparam, lparam) : FALSE;
    journal().write({{"event", "posted_message"},
                     {"class", utf8(name.c_str())},
                     {"found", target != nullptr},
                     {"ok", posted != FALSE}});
  } else if (op == "place") {
    HWND window = view ? view->parent() : nullptr;
    if (o.value("restore", false)) ShowWindow(window, SW_RESTORE);
    if (o.contains("width"))
      SetWindowPos(window, nullptr, 0, 0, o.at("width").get<int>(), o.at("height").get<int>(),
                   SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
  } else if (op == "window") {
    HWND window = view ? view->parent() : nullptr;
    RECT client{}, outer{};
    if (window) {
      GetClientRect(window, &client);
      GetWindowRect(window, &outer);
    }
    journal().write({{"event", "window"},
                     {"exists", window && IsWindow(window)},
                     {"visible", window && IsWindowVisible(window)},
                     {"minimized", window && IsIconic(window)},
                     {"maximized", window && IsZoomed(window)},
                     {"client", {client.right - client.left, client.bottom - client.top}},
                     {"outer", {outer.right - outer.left, outer.bottom - outer.top}},
                     {"document", view ? utf8(view->document().c_str()) : ""}});
  } else {
    journal().write({{"event", "order_unknown"}, {"op", op}});
  }
}

// What the options the program gave hold.
json describe_options(ICoreWebView2EnvironmentOptions* options) {
  json out = json::object();
  if (!options) return out;
  LPWSTR text = nullptr;
  const auto take = [&](const char* key, HRESULT hr) {
    if (SUCCEEDED(hr) && text) out[key] = utf8(text);
    if (text) CoTaskMemFree(text);
    text = nullptr;
  };
  take("additional_browser_arguments", options->get_AdditionalBrowserArguments(&text));
  take("language", options->get_Language(&text));
  take("target_version", options->get_TargetCompatibleBrowserVersion(&text));
  ICoreWebView2EnvironmentOptions4* four = nullptr;
  out["options4"] = false;
  if (SUCCEEDED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4,
                                        reinterpret_cast<void**>(&four))) &&
      four) {
    out["options4"] = true;
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
    json list = json::array();
    if (SUCCEEDED(four->GetCustomSchemeRegistrations(&count, &schemes)) && schemes) {
      for (UINT32 i = 0; i < count; ++i) {
        json scheme;
        LPWSTR name = nullptr;
        if (SUCCEEDED(schemes[i]->get_SchemeName(&name)) && name) {
          scheme["name"] = utf8(name);
          CoTaskMemFree(name);
        }
        BOOL flag = FALSE;
        schemes[i]->get_TreatAsSecure(&flag);
        scheme["secure"] = flag != FALSE;
        flag = FALSE;
        schemes[i]->get_HasAuthorityComponent(&flag);
        scheme["authority"] = flag != FALSE;
        UINT32 origin_count = 0;
        LPWSTR* origins = nullptr;
        json allowed = json::array();
        if (SUCCEEDED(schemes[i]->GetAllowedOrigins(&origin_count, &origins)) && origins) {
          for (UINT32 k = 0; k < origin_count; ++k) {
            allowed.push_back(utf8(origins[k]));
            CoTaskMemFree(origins[k]);
          }
          CoTaskMemFree(origins);
        }
        scheme["allowed_origins"] = allowed;
        schemes[i]->Release();
        list.push_back(scheme);
      }
      CoTaskMemFree(schemes);
    }
    out["schemes"] = list;
    four->Release();
  }
  return out;
}

HRESULT create_environment(PCWSTR browser_folder, PCWSTR user_data_folder,
                           ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  Runtime& runtime = Runtime::get();
  runtime.start();
  journal().write({{"event", "environment_requested"},
                   {"browser_folder", utf8(browser_folder)},
                   {"user_data_folder", utf8(user_data_folder)},
                   {"options", describe_options(options)}});
  if (!handler) return E_POINTER;
  auto done = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
  if (runtime.take_refusal() > 0) {
    journal().write({{"event", "environment_refused"}});
    runtime.post([done] { done->Invoke(HRESULT_FROM_WIN32(ERROR_PROCESS_ABORTED), nullptr); });
    return S_OK;
  }
  auto environment = Ref<Environment>::adopt(new Environment(runtime.environments_made()));
  runtime.post([done, environment] {
    journal().write({{"event", "environment_created"}, {"environment", environment->number()}});
    done->Invoke(S_OK, environment.get());
  });
  return S_OK;
}

}  // namespace

}  // namespace morvik::standin

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  try {
    return morvik::standin::create_environment(browser_folder, user_data_folder, options, handler);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  return morvik::standin::co_string(L"131.0.2903.40 (stand-in)", version);
}

}  // extern "C"
