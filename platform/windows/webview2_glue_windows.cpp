/*
 * Carries out the decisions about what the page may load, open and call, and brings answers back
 * to it. A request of the app's scheme becomes a response with a body stream and headers, and a
 * navigation is judged by its address, while new windows and downloads are refused outright. A
 * page message is parsed into a PageCall and handed to on_page_call together with a reply object.
 * Whoever answers that reply, on whatever thread, has the text encoded, converted to UTF-16 and
 * posted to the UI thread, where send_to_page runs. Refusals are logged as warnings.
 */
#include <fmt/format.h>

#include <atomic>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/host/page_host_policy.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/utf16.h"
#include "platform/windows/webview2_glue.h"

namespace morvik::platform::windows {

namespace {

std::shared_ptr<spdlog::logger> log() { return logger("morvik_platform::desktop"); }

// An address the page chose, fit for a log line: at most 200 bytes, control characters replaced.
std::string loggable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200))
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (text.size() > 200) out += "…";
  // The cut at 200 counts bytes and can split a multi-byte character, so the result passes through
  // utf8_lossy last.
  return utf8_lossy(out);
}

// Where the answers of the page's calls go: kept by every reply, so that a late answer still
// finds its way to the page.
struct ReplyChannel {
  std::function<void(std::function<void()>)> post_to_ui;
  std::function<void(const std::wstring&)> send_to_page;
};

// The answer to one call of the page, sent back with the call's id.
class WebView2PageReply final : public PageReply {
 public:
  WebView2PageReply(std::shared_ptr<ReplyChannel> channel, uint64_t id)
      : channel_(std::move(channel)), id_(id) {}
  ~WebView2PageReply() override {
    // A reply dropped unanswered rejects itself, so the page's call still gets an error. The class
    // is final, so the virtual call made from the destructor reaches the reject below.
    if (!answered_.load()) reject("응답 없이 끝난 호출");
  }
  void resolve(std::string json_text) override { finish(encode_bridge_reply(id_, json_text)); }
  void reject(std::string message) override { finish(encode_bridge_error(id_, message)); }

 private:
  void finish(const std::string& json) {
    // The exchange lets exactly one answer through, even when two threads answer at once; later
    // ones are dropped silently.
    if (answered_.exchange(true)) return;
    // The encoded reply is UTF-8 throughout (the encoders replace what is not).
    std::wstring text = to_utf16(json).value_or(L"");
    // The task holds the sender alone: a task waiting in the UI queue never holds the queue.
    channel_->post_to_ui([send = channel_->send_to_page, text = std::move(text)] {
      if (!text.empty()) send(text);
    });
  }

  std::shared_ptr<ReplyChannel> channel_;
  const uint64_t id_;
  std::atomic<bool> answered_{false};
};

// Only the phrase falls back to "Bad Request"; the status number itself is sent unchanged.
const wchar_t* reason_phrase(int status) {
  switch (status) {
    case 200:
      return L"OK";
    case 404:
      return L"Not Found";
    default:
      return L"Bad Request";
  }
}

// A stream over a copy of `bytes`, for a response body.
ComPtr<IStream> stream_of(std::string_view bytes) {
  ComPtr<IStream> stream;
  // TRUE lets the stream own its memory, which is freed with the last reference to it.
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()))) return nullptr;
  ULONG written = 0;
  if (!bytes.empty() &&
      FAILED(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written)))
    return nullptr;
  // Writing leaves the position at the end; without the rewind a reader would find no bytes.
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  return stream;
}

}  // namespace

std::string take_co_string(LPWSTR text) {
  if (!text) return {};
  // The view made from the pointer ends at the first NUL, and the conversion must finish before
  // the memory is freed.
  std::string out = to_utf8(text);
  CoTaskMemFree(text);
  return out;
}

PageHostGlue::PageHostGlue(PageHostGlueSpec spec) : spec_(std::move(spec)) {}

std::wstring PageHostGlue::resource_filter() const {
  return to_utf16(spec_.scheme).value_or(L"") + L"://*";
}

HRESULT PageHostGlue::on_resource_requested(ICoreWebView2Environment* environment,
                                            ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (!environment || !args) return E_INVALIDARG;
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return E_FAIL;
  LPWSTR raw_uri = nullptr;
  request->get_Uri(&raw_uri);
  const std::string uri = take_co_string(raw_uri);

  auto answer = answer_scheme_request(uri, spec_.scheme, spec_.serve);
  int status = 200;
  std::string body;
  std::wstring headers = L"Cache-Control: no-store";
  // A served file puts its type before the cache header, as in "Content-Type:
  // text/html\r\nCache-Control: no-store". A refusal keeps the empty body and the cache header
  // alone.
  if (answer) {
    body = std::move(answer->body);
    headers =
        L"Content-Type: " + to_utf16(answer->mime_type).value_or(L"text/plain") + L"\r\n" + headers;
  } else {
    status = answer.error().status;
    log()->warn("앱 주소 요청 거부({}): {}: {}", status, answer.error().reason, loggable(uri));
  }
  ComPtr<IStream> content = stream_of(body);
  ComPtr<ICoreWebView2WebResourceResponse> response;
  const HRESULT made = environment->CreateWebResourceResponse(
      content.get(), status, reason_phrase(status), headers.c_str(), response.put());
  // A success code without a response object is turned into E_FAIL, so a null response is never
  // put.
  if (FAILED(made) || !response) return FAILED(made) ? made : E_FAIL;
  return args->put_Response(response.get());
}

HRESULT PageHostGlue::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  if (!args) return E_INVALIDARG;
  LPWSTR raw_uri = nullptr;
  args->get_Uri(&raw_uri);
  const std::string uri = take_co_string(raw_uri);
  // Leaving Cancel untouched lets the navigation go ahead.
  if (navigation_allowed(uri, spec_.scheme)) return S_OK;
  log()->warn("앱 밖으로의 이동 거부: {}", loggable(uri));
  return args->put_Cancel(TRUE);
}

HRESULT PageHostGlue::on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) {
  if (!args) return E_INVALIDARG;
  LPWSTR raw_uri = nullptr;
  args->get_Uri(&raw_uri);
  log()->warn("새 창 열기 거부: {}", loggable(take_co_string(raw_uri)));
  // Handled without a new web view: the page's window.open answers null.
  return args->put_Handled(TRUE);
}

HRESULT PageHostGlue::on_download_starting(ICoreWebView2DownloadStartingEventArgs* args) {
  if (!args) return E_INVALIDARG;
  log()->warn("내려받기 거부");
  // Handled keeps WebView2's own download dialog from showing; Cancel is what stops the download.
  args->put_Handled(TRUE);
  return args->put_Cancel(TRUE);
}

HRESULT PageHostGlue::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (!args) return E_INVALIDARG;
  LPWSTR raw_source = nullptr;
  args->get_Source(&raw_source);
  const std::string source = take_co_string(raw_source);
  LPWSTR raw_text = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw_text)) || !raw_text) {
    if (raw_text) CoTaskMemFree(raw_text);
    log()->warn("페이지 메시지 거부: 문자열이 아닌 메시지 ({})", loggable(source));
    // A refused message is still a handled event, so the handler reports success.
    return S_OK;
  }
  auto message = parse_bridge_message(take_co_string(raw_text));
  if (!message) {
    // Without a readable id there is no call to answer.
    log()->warn("페이지 메시지 거부: {} ({})", message.error(), loggable(source));
    return S_OK;
  }
  // Initializers run in the order written, so is_local_ui_call reads the message before its body
  // is moved out.
  PageCall call{
      .window_label = spec_.window_label,
      .local_ui = is_local_ui_call(*message, spec_.token, source, spec_.scheme, true),
      .body = std::move(message->body),
  };
  // The call is not dropped here: it goes on with local_ui false, and on_page_call decides what to
  // do with it.
  if (!call.local_ui) log()->warn("앱 화면 밖에서 온 페이지 메시지: {}", loggable(source));
  // The functions are copied out of spec_, so a reply can be answered without touching this
  // object.
  auto channel = std::make_shared<ReplyChannel>(
      ReplyChannel{.post_to_ui = spec_.post_to_ui, .send_to_page = spec_.send_to_page});
  auto reply = std::make_unique<WebView2PageReply>(std::move(channel), message->id);
  if (spec_.on_page_call) {
    spec_.on_page_call(std::move(call), std::move(reply));
  } else {
    // With nobody to take the call, the page gets an error instead of waiting for an answer.
    reply->reject("명령을 처리할 곳이 없음");
  }
  return S_OK;
}

}  // namespace morvik::platform::windows
