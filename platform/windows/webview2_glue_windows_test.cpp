// The WebView2 page host's glue driven through a test double of the SDK objects it is handed (the
// environment, the event arguments, the request and the response), with the real UI queue: the
// app's scheme answered from the table, navigations away cancelled, new windows and downloads
// refused, and the page's messages turned into calls whose answers come back with their ids.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/testing/page_host_cases.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/ui_queue.h"
#include "platform/windows/utf16.h"
#include "platform/windows/webview2_glue.h"

namespace morvik::platform::windows {
namespace {

using test::kCaseScheme;

// Gives a string the way the SDK does: allocated with CoTaskMemAlloc and owned by the receiver, so
// take_co_string in the glue can free it.
LPWSTR co_copy(const std::string& utf8) {
  const std::wstring text = to_utf16(utf8).value_or(L"");
  // The extra element holds the terminating NUL: "GET" needs 4 elements, which is 8 bytes with the
  // 2-byte wchar_t of Windows.
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

// Keeps what the glue passed to CreateWebResourceResponse so that a test can read it back through
// body(), status() and headers(). The interface methods the glue does not need answer E_NOTIMPL.
class FakeResponse final : public ComObject<ICoreWebView2WebResourceResponse> {
 public:
  // The stream is taken with share, because the glue's own pointer to it goes away when its
  // handler returns, before the test reads the body.
  FakeResponse(IStream* content, int status, std::wstring reason, std::wstring headers)
      : ComObject(IID_ICoreWebView2WebResourceResponse),
        content_(ComPtr<IStream>::share(content)),
        status_(status),
        reason_(std::move(reason)),
        headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    *content = content_.get();
    // By COM's rule a getter hands out a reference that the caller releases, so one is added here.
    if (*content) (*content)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }

  // Rewinds first, so it gives the whole body however often it is called and wherever the position
  // was left. A response without a stream counts as an empty body.
  std::string body() const {
    std::string out;
    if (!content_) return out;
    LARGE_INTEGER start{};
    content_->Seek(start, STREAM_SEEK_SET, nullptr);
    char buffer[4096];
    ULONG read = 0;
    // At the end of the stream Read still succeeds but delivers zero bytes, hence the second
    // condition. A body of 5000 bytes arrives as 4096, then 904, then 0.
    while (SUCCEEDED(content_->Read(buffer, sizeof buffer, &read)) && read > 0)
      out.append(buffer, read);
    return out;
  }
  int status() const { return status_; }
  const std::wstring& headers() const { return headers_; }

 private:
  ComPtr<IStream> content_;
  int status_;
  std::wstring reason_;
  std::wstring headers_;
};

// Stands in for the browser environment as a maker of responses; its other methods answer
// E_NOTIMPL.
class FakeEnvironment final : public ComObject<ICoreWebView2Environment> {
 public:
  FakeEnvironment() : ComObject(IID_ICoreWebView2Environment) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // The new response's first reference passes to the caller. Null texts are replaced by empty
  // ones, because a std::wstring cannot be built from a null pointer.
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    *response = new FakeResponse(content, status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
};

// A GET request without a body for the address given to it. The glue reads the address alone; the
// method is there for completeness of the interface.
class FakeRequest final : public ComObject<ICoreWebView2WebResourceRequest> {
 public:
  explicit FakeRequest(std::string uri)
      : ComObject(IID_ICoreWebView2WebResourceRequest), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_copy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = co_copy("GET");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    *content = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override {
    return E_NOTIMPL;
  }

 private:
  std::string uri_;
};

// The event's arguments: they hand the glue a request and keep the response it puts, which the
// test then inspects.
class FakeResourceArgs final : public ComObject<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  // adopt takes over the reference the new object is born with; share would add a second one that
  // nobody releases.
  explicit FakeResourceArgs(std::string uri)
      : ComObject(IID_ICoreWebView2WebResourceRequestedEventArgs),
        request_(ComPtr<ICoreWebView2WebResourceRequest>::adopt(new FakeRequest(std::move(uri)))) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    *request = request_.get();
    (*request)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    *response = response_.get();
    if (*response) (*response)->AddRef();
    return S_OK;
  }
  // The handler's own pointer to the response is released on return, so a reference is kept here
  // for the test.
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = ComPtr<ICoreWebView2WebResourceResponse>::share(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* c) override {
    *c = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    return S_OK;
  }
  // The response is always one of ours.
  FakeResponse* response() const { return static_cast<FakeResponse*>(response_.get()); }

 private:
  ComPtr<ICoreWebView2WebResourceRequest> request_;
  ComPtr<ICoreWebView2WebResourceResponse> response_;
};

// Records the glue's verdict on one address. The event starts out not cancelled, so a handler that
// does nothing means the navigation is allowed.
class FakeNavigationArgs final : public ComObject<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit FakeNavigationArgs(std::string uri)
      : ComObject(IID_ICoreWebView2NavigationStartingEventArgs), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_copy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = 1;
    return S_OK;
  }
  // BOOL is an int in which every nonzero value means true, so the comparison is with FALSE and
  // not with TRUE.
  bool cancelled() const { return cancel_ != FALSE; }

 private:
  std::string uri_;
  BOOL cancel_ = FALSE;
};

// A request for a new window at an outside address, recording whether the glue marked it handled
// and whether it supplied a web view.
class FakeNewWindowArgs final : public ComObject<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  FakeNewWindowArgs() : ComObject(IID_ICoreWebView2NewWindowRequestedEventArgs) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_copy("https://example.com/");
    return S_OK;
  }
  // Only the attempt is noted; the view itself is not kept.
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
    new_window_set_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** view) override {
    *view = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    *handled = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override {
    return E_NOTIMPL;
  }
  // Both halves matter: an event left unhandled lets WebView2 open a window itself, and a supplied
  // view would become the new window.
  bool refused() const { return handled_ && !new_window_set_; }

 private:
  BOOL handled_ = FALSE;
  bool new_window_set_ = false;
};

// Records cancellation alone. put_Handled is accepted but not remembered, so a test can judge a
// download by cancelled() and by nothing else.
class FakeDownloadArgs final : public ComObject<ICoreWebView2DownloadStartingEventArgs> {
 public:
  FakeDownloadArgs() : ComObject(IID_ICoreWebView2DownloadStartingEventArgs) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    *handled = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  bool cancelled() const { return cancel_ != FALSE; }

 private:
  BOOL cancel_ = FALSE;
};

// A message as the page's postMessage delivers it: text, or (nothing) a non-text value.
class FakeMessageArgs final : public ComObject<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  FakeMessageArgs(std::string source, std::optional<std::string> text)
      : ComObject(IID_ICoreWebView2WebMessageReceivedEventArgs),
        source_(std::move(source)),
        text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
    *value = co_copy(source_);
    return S_OK;
  }
  // Text comes out as a quoted JSON string, while a message without text shows a sample object, as
  // if the page had posted a value that is not a string.
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
    *value = co_copy(text_ ? nlohmann::json(*text_).dump() : "{\"not\":\"text\"}");
    return S_OK;
  }
  // The output is nulled before the failure is returned, so the glue finds no string to read or
  // free.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
    *value = nullptr;
    if (!text_) return E_INVALIDARG;  // what the SDK answers for a message that is not a string
    *value = co_copy(*text_);
    return S_OK;
  }

 private:
  std::string source_;
  std::optional<std::string> text_;
};

// The same token goes into the glue's spec and, by default, into each envelope, so a test has to
// pass another one to fail the check.
constexpr const char* kToken = "bridge-token";
constexpr const char* kAppPage = "morvik://app/index.html";

// Builds the text the page would post. The body is JSON carried inside a string, not a nested
// object: envelope(7, "{}") gives {"body":"{}","id":7,"t":"bridge-token"}.
std::string envelope(uint64_t id, const std::string& body, const std::string& token = kToken) {
  return nlohmann::json{{"t", token}, {"id", id}, {"body", body}}.dump();
}

// Builds the glue around a real UiQueue and plays the parts on either side of it: the command
// handler that receives calls, and the page that receives answers. Calls are recorded without
// being answered, so each test chooses when, and from which thread, to answer.
class PageHostGlueTest : public testing::Test {
 protected:
  void SetUp() override {
    queue_ = UiQueue::create();
    // A fatal failure in SetUp keeps the test body from running, so no test works with a missing
    // queue.
    ASSERT_TRUE(queue_);
    glue_ = std::make_unique<PageHostGlue>(PageHostGlueSpec{
        .scheme = std::string(kCaseScheme),
        .window_label = "main",
        .token = kToken,
        .serve = test::serve_case_files,
        .on_page_call =
            [this](PageCall call, std::unique_ptr<PageReply> reply) {
              // Call and reply are stored together, so the same index in both vectors belongs to
              // one message.
              calls_.push_back(call);
              // The reply has to be kept alive here; letting it go would make its destructor
              // reject the call at once.
              replies_.push_back(std::move(reply));
            },
        .post_to_ui = [queue =
                           queue_](std::function<void()> task) { queue->post(std::move(task)); },
        .send_to_page =
            [this](const std::wstring& json) {
              // Answers are given from other threads in some tests, so this catches a send that
              // skips the queue and runs on the answering thread.
              EXPECT_EQ(GetCurrentThreadId(), ui_thread_);
              // Parsed answers compare as values, so the order of keys and the spacing do not
              // matter.
              sent_.push_back(nlohmann::json::parse(to_utf8(json)));
            },
    });
  }

  // Handles the UI thread's messages until `count` answers have reached the page.
  bool wait_for_sent(size_t count) {
    // The limit turns a lost answer into a failed test instead of one that hangs; the steady clock
    // is unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sent_.size() < count && std::chrono::steady_clock::now() < deadline) {
      // With no handles to wait for, this sleeps until a message arrives or 100 ms pass. The
      // timeout brings the loop back to its deadline check when nothing arrives.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    return sent_.size() >= count;
  }

  // The handler runs inside this call, so an accepted message is in calls_ on return; it is the
  // answers that need wait_for_sent. S_OK is expected for refused messages too.
  void post_message(const std::string& source, std::optional<std::string> text) {
    auto args = ComPtr<FakeMessageArgs>::adopt(new FakeMessageArgs(source, std::move(text)));
    EXPECT_EQ(glue_->on_web_message(args.get()), S_OK);
  }

  // Taken when the fixture is built, on the thread that also runs the test body and pumps the
  // messages, which makes it the UI thread here.
  const DWORD ui_thread_ = GetCurrentThreadId();
  std::shared_ptr<UiQueue> queue_;
  std::unique_ptr<PageHostGlue> glue_;
  std::vector<PageCall> calls_;
  // Replies a test leaves unanswered reject when this vector is destroyed. They post to queue_,
  // which is declared earlier and so is destroyed later.
  std::vector<std::unique_ptr<PageReply>> replies_;
  std::vector<nlohmann::json> sent_;
};

TEST_F(PageHostGlueTest, TheAppsSchemeIsAnsweredFromTheTableAndNothingElse) {
  EXPECT_EQ(glue_->resource_filter(), L"morvik://*");
  auto environment = ComPtr<FakeEnvironment>::adopt(new FakeEnvironment());
  for (const auto& c : test::scheme_cases()) {
    if (c.uri.find('\0') != std::string::npos) continue;  // a COM string ends at its first NUL
    SCOPED_TRACE(c.uri);
    auto args = ComPtr<FakeResourceArgs>::adopt(new FakeResourceArgs(c.uri));
    ASSERT_EQ(glue_->on_resource_requested(environment.get(), args.get()), S_OK);
    // A refused address gets a response as well, so a missing one is a failure in every case; the
    // checks below also need the pointer.
    ASSERT_NE(args->response(), nullptr);
    EXPECT_EQ(args->response()->status(), c.status);
    if (c.status == 200) {
      // The expected file is looked up by its decoded path: an address containing "a%20b" must
      // have reached the table as "/dir/a b.js". The other successful cases stand for the index
      // page.
      const auto file = test::serve_case_files(
          c.uri.find("a%20b") != std::string::npos ? "/dir/a b.js" : "/index.html");
      EXPECT_EQ(args->response()->body(), file->body);
      EXPECT_NE(
          args->response()->headers().find(L"Content-Type: " + to_utf16(file->mime_type).value()),
          std::wstring::npos);
    } else {
      // A refusal carries its status and no text.
      EXPECT_EQ(args->response()->body(), "");
    }
  }
}

TEST_F(PageHostGlueTest, NavigationsAwayNewWindowsAndDownloadsAreRefused) {
  for (const auto& c : test::navigation_cases()) {
    SCOPED_TRACE(c.uri);
    auto args = ComPtr<FakeNavigationArgs>::adopt(new FakeNavigationArgs(c.uri));
    // The handler answers S_OK whether it allows or cancels, so the verdict shows only in the
    // cancel flag.
    EXPECT_EQ(glue_->on_navigation_starting(args.get()), S_OK);
    EXPECT_EQ(args->cancelled(), !c.allowed);
  }
  // New windows and downloads have no table of cases, because the glue refuses them without
  // looking at the address.
  auto window = ComPtr<FakeNewWindowArgs>::adopt(new FakeNewWindowArgs());
  EXPECT_EQ(glue_->on_new_window_requested(window.get()), S_OK);
  EXPECT_TRUE(window->refused());
  auto download = ComPtr<FakeDownloadArgs>::adopt(new FakeDownloadArgs());
  EXPECT_EQ(glue_->on_download_starting(download.get()), S_OK);
  EXPECT_TRUE(download->cancelled());
}

TEST_F(PageHostGlueTest, OnlyTheAppsPageWithTheTokenCallsAsLocalUi) {
  uint64_t id = 1;
  for (const auto& c : test::source_cases()) {
    if (!c.top_frame) continue;  // WebView2 hands a frame's messages to another event
    SCOPED_TRACE(c.source);
    // The envelope carries the right token, so the source address alone decides the outcome of
    // each case.
    post_message(c.source, envelope(id++, "{}"));
    // Calling back() on an empty vector is undefined, so the test stops here if no call arrived.
    ASSERT_FALSE(calls_.empty());
    EXPECT_EQ(calls_.back().local_ui, c.local_ui);
    EXPECT_EQ(calls_.back().window_label, "main");
  }
  // The reverse of the loop: the app's own page with a wrong token. The call is still delivered,
  // but not as local.
  post_message(kAppPage, envelope(id++, "{}", "a guessed token"));
  ASSERT_FALSE(calls_.empty());
  EXPECT_FALSE(calls_.back().local_ui);
}

TEST_F(PageHostGlueTest, RepliesReachThePageWithTheirIdsOnTheUiThread) {
  post_message(kAppPage, envelope(41, R"({"cmd":"get_app_state"})"));
  // A call from an outside page reaches the handler like the others, marked as not local. Refusing
  // it is the handler's part, which the test plays below.
  post_message("https://example.com/", envelope(42, R"({"cmd":"get_app_state"})"));
  post_message(kAppPage, envelope(43, "{}"));
  // Fatal, because the lines below index calls_ and replies_ up to 2.
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_TRUE(calls_[0].local_ui);
  EXPECT_EQ(calls_[0].body, R"({"cmd":"get_app_state"})");
  EXPECT_FALSE(calls_[1].local_ui);

  // Answered from other threads, as the command thread and the async runtime do; one reply is
  // dropped unanswered.
  std::thread([reply = std::move(replies_[0])] { reply->resolve(R"({"state":"idle"})"); }).join();
  // Joining each thread before the next answer fixes the order in which the answers are posted, so
  // sent_ can be checked by index. The reply is destroyed with the lambda, and having been
  // answered it sends nothing more.
  std::thread([reply = std::move(replies_[1])] {
    reply->reject("호출 거부: 앱 화면 밖에서 온 호출");
  }).join();
  // Destroying the reply stands for a handler that forgot the call; its destructor supplies the
  // error checked last.
  replies_[2].reset();
  ASSERT_TRUE(wait_for_sent(3));
  // A resolved call carries its result under "value" as JSON, not as quoted text; a rejected one
  // has "error" instead.
  EXPECT_EQ(sent_[0], nlohmann::json::parse(R"({"id":41,"value":{"state":"idle"}})"));
  EXPECT_EQ(sent_[1], (nlohmann::json{{"id", 42}, {"error", "호출 거부: 앱 화면 밖에서 온 호출"}}));
  EXPECT_EQ(sent_[2], (nlohmann::json{{"id", 43}, {"error", "응답 없이 끝난 호출"}}));
}

TEST_F(PageHostGlueTest, UnreadableMessagesAreRefusedAndTheHostGoesOn) {
  // Created before the first message, so that the warnings about the refused ones are captured.
  morvik::test::LogCapture log;
  post_message(kAppPage, std::nullopt);  // postMessage({...}): not text
  post_message(kAppPage, "not json");
  // The token and id are fine here, but the body is an object where a string is expected.
  post_message(kAppPage, R"({"t":"bridge-token","id":1,"body":{"deep":[[[]]]}})");
  // Ids are unsigned, so a negative one cannot name a call.
  post_message(kAppPage, R"({"t":"bridge-token","id":-5,"body":"{}"})");
  EXPECT_TRUE(calls_.empty());
  EXPECT_NE(log.text().find("문자열이 아닌 메시지"), std::string::npos);
  EXPECT_NE(log.text().find("JSON 객체가 아님"), std::string::npos);

  // The same glue, after four refusals, must still take a proper message.
  post_message(kAppPage, envelope(7, "{}"));
  ASSERT_EQ(calls_.size(), 1u);
  // JSON null is a result like another: the answer has a "value" that is null, and no "error".
  replies_[0]->resolve("null");
  ASSERT_TRUE(wait_for_sent(1));
  EXPECT_EQ(sent_[0], (nlohmann::json{{"id", 7}, {"value", nullptr}}));
}

}  // namespace
}  // namespace morvik::platform::windows
