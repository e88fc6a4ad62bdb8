#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/http_reply_reader.h"
#include "base/http_tls.h"
#include "base/utf8.h"

namespace morvik {
namespace {

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  HttpHeaders* headers;
  size_t cap;
  bool over = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->body->size() + len > sink->cap) {
    sink->body->append(data, sink->cap - sink->body->size());  // what fits
    sink->over = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  detail::take_header_line(std::string_view(data, len), *sink->headers);
  return len;
}

// A header line must stay one line: CR or LF would end it early and let the rest of the text
// become headers of its own, and a NUL would cut it short. The name also may not hold a colon.
bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '\r' || c == '\n' || c == '\0' || c == ':' || c == ' ' || c == '\t') return false;
  return true;
}

bool header_value_ok(std::string_view value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Why the request's headers cannot be sent; the value is never quoted (it may be a key).
std::optional<std::string> header_problem(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!header_name_ok(name)) return std::string("요청 헤더 이름에 허용되지 않는 문자가 있음");
    if (!header_value_ok(value))
      return fmt::format("요청 헤더 {}의 값에 줄바꿈·NUL 문자가 있음", name);
  }
  return std::nullopt;
}

// What every connection of every client is made with: http and https only, no redirect followed,
// TLS verified (against the given authorities, or the system's), never a proxy from the
// environment nor a TLS key-log file (SSLKEYLOGFILE), no signals, the client's time-out. False
// when the key log cannot be turned off: nothing may be sent then.
bool set_connection_options(CURL* c, const HttpClientOptions& options) {
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!detail::keep_tls_keys_private(c)) return false;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  return true;
}

constexpr const char* kKeyLogError = "TLS 키 기록을 끌 수 없어 요청하지 않음";

std::string body_cap_text(size_t cap) {
  return fmt::format("응답 본문이 {}바이트 한도를 넘음", cap);
}

}  // namespace

const char* method_text(HttpMethod m) { return m == HttpMethod::Get ? "GET" : "POST"; }

std::string HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return {};
}

struct HttpClient::Impl {
  HttpClientOptions options;
  CURL* curl = nullptr;
  std::mutex mu;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
  ensure_curl();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->curl = curl_easy_init();
  if (!impl->curl) return std::unexpected(HttpError{"HTTP 클라이언트를 만들 수 없음"});
  return HttpClient(std::move(impl));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  if (auto problem = header_problem(request.headers)) return std::unexpected(HttpError{*problem});
  std::lock_guard lock(impl_->mu);
  CURL* c = impl_->curl;
  curl_easy_reset(c);

  HttpResponse response;
  Sink sink{&response.body, &response.headers, impl_->options.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Header lines may carry keys and passphrases: every copy is zeroed before it is freed.
  curl_slist* headers = nullptr;
  bool headers_complete = true;
  auto append = [&](const char* line) {
    curl_slist* next = headers_complete ? curl_slist_append(headers, line) : nullptr;
    if (next == nullptr) {
      headers_complete = false;  // curl could not copy it: never send a request without it
    } else {
      headers = next;
    }
  };
  auto free_headers = [&] {
    for (curl_slist* h = headers; h != nullptr; h = h->next)
      sodium_memzero(h->data, std::strlen(h->data));
    curl_slist_free_all(headers);
  };
  for (const auto& [name, value] : request.headers) {
    std::string line = fmt::format("{}: {}", name, value);
    append(line.c_str());
    sodium_memzero(line.data(), line.capacity() + 1);
  }
  // No "Expect: 100-continue" round trip, and no Accept header of curl's own.
  append("Expect:");
  append("Accept:");
  if (!headers_complete) {
    free_headers();
    return std::unexpected(HttpError{"요청 헤더를 만들 수 없음(메모리 부족)"});
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (!set_connection_options(c, impl_->options)) {
    free_headers();
    return std::unexpected(HttpError{kKeyLogError});
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (request.method == HttpMethod::Post) {
    // A POST may place an order. curl silently resends a request whose reused connection died
    // before the reply began; the peer may already have acted on the first one. A POST therefore
    // always goes on a connection of its own that is closed afterwards, so it is sent once.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (!request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }

  const CURLcode rc = curl_easy_perform(c);
  free_headers();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (sink.over && status > 0) {
    // The status line and headers arrived; only the body is cut.
    response.status = static_cast<uint16_t>(status);
    response.body_error = body_cap_text(impl_->options.max_body_bytes);
    return response;
  }
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(HttpError{std::move(msg)});
  }
  response.status = static_cast<uint16_t>(status);
  return response;
}

// --- SingleUseConnection ---

namespace detail {

// The parts of a URL that a request on a connection of its own needs.
struct UrlParts {
  std::string scheme;
  std::string host;         // as in the URL (an IPv6 address in brackets)
  std::string port;         // the URL's, or the scheme's default
  std::string host_header;  // host, and ":" and the port when the URL names one
  std::string target;       // path, and "?" and the query when there is one
  bool same_origin(const UrlParts& o) const {
    return scheme == o.scheme && host == o.host && port == o.port;
  }
};

}  // namespace detail

namespace {

using detail::UrlParts;

using SteadyPoint = std::chrono::steady_clock::time_point;

std::optional<UrlParts> split_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&u](CURLUPart what, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), what, &value, flags) != CURLUE_OK || value == nullptr)
      return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  UrlParts parts{*scheme, *host, *port, *host, part(CURLUPART_PATH, 0).value_or("/")};
  if (auto named_port = part(CURLUPART_PORT, 0)) parts.host_header += ":" + *named_port;
  if (parts.target.empty()) parts.target = "/";
  if (auto query = part(CURLUPART_QUERY, 0)) parts.target += "?" + *query;
  return parts;
}

long millis_left(SteadyPoint deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

// Waits until the socket is ready for `events` (CURL_WAIT_POLLIN, CURL_WAIT_POLLOUT) or a moment
// has passed; the text of the failure, or of the deadline that went by.
std::optional<std::string> wait_on_socket(CURLM* multi, curl_socket_t socket, short events,
                                          SteadyPoint deadline, std::chrono::milliseconds timeout) {
  const long left = millis_left(deadline);
  if (left == 0) return fmt::format("{}ms 안에 응답이 오지 않음", timeout.count());
  curl_waitfd fd{socket, events, 0};
  int ready = 0;
  if (curl_multi_wait(multi, &fd, 1, static_cast<int>(std::min(left, 1000L)), &ready) != CURLM_OK)
    return std::string("연결을 기다릴 수 없음");
  return std::nullopt;
}

// The request as it goes out, in one block of its final size: its header lines may carry the key,
// the signature and the passphrase, and a text that grew would leave each block it outgrew in the
// allocator unwiped. Zeroed (all of its block) when it is dropped.
class RequestText {
 public:
  RequestText(const HttpRequest& request, const UrlParts& target) {
    const std::string start =
        fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method_text(request.method), target.target,
                    target.host_header);
    const std::string length = request.method == HttpMethod::Post || !request.body.empty()
                                   ? fmt::format("Content-Length: {}\r\n", request.body.size())
                                   : std::string();
    constexpr std::string_view kEnd = "Connection: close\r\n\r\n";
    size_t size = start.size() + length.size() + kEnd.size() + request.body.size();
    for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
    text_.reserve(size);
    text_.append(start);
    for (const auto& [name, value] : request.headers)
      text_.append(name).append(": ").append(value).append("\r\n");
    text_.append(length).append(kEnd).append(request.body);
  }
  RequestText(const RequestText&) = delete;
  RequestText& operator=(const RequestText&) = delete;
  ~RequestText() { sodium_memzero(text_.data(), text_.capacity()); }
  std::string_view bytes() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

struct SingleUseConnection::Impl {
  HttpClientOptions options;
  std::optional<UrlParts> origin;
  std::string setup_error;  // set: nothing was started
  CURL* curl = nullptr;
  std::thread connecting;
  std::atomic<bool> stopping{false};
  CURLcode connected = CURLE_FAILED_INIT;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool used = false;

  // Runs until the connection is made or has failed, or the connection is dropped.
  void connect() { connected = curl_easy_perform(curl); }

  // libcurl asks between its steps, the connection's set-up included, whether to go on: not once
  // the connection is dropped.
  static int on_progress(void* impl, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(impl)->stopping.load() ? 1 : 0;
  }

  // Stops a connection still being made at libcurl's next step: the thread ends promptly.
  ~Impl() {
    stopping = true;
    if (connecting.joinable()) connecting.join();
    if (curl) curl_easy_cleanup(curl);
  }
};

SingleUseConnection::SingleUseConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleUseConnection::SingleUseConnection(SingleUseConnection&&) noexcept = default;
SingleUseConnection& SingleUseConnection::operator=(SingleUseConnection&&) noexcept = default;
SingleUseConnection::~SingleUseConnection() = default;

SingleUseConnection SingleUseConnection::open(std::string_view url, HttpClientOptions options) {
  ensure_curl();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->origin = split_url(url);
  if (!impl->origin) {
    impl->setup_error = "요청 주소를 읽을 수 없음";
    return SingleUseConnection(std::move(impl));
  }
  impl->curl = curl_easy_init();
  if (!impl->curl) {
    impl->setup_error = "HTTP 클라이언트를 만들 수 없음";
    return SingleUseConnection(std::move(impl));
  }
  CURL* c = impl->curl;
  if (!set_connection_options(c, impl->options)) {
    impl->setup_error = kKeyLogError;
    return SingleUseConnection(std::move(impl));
  }
  const UrlParts& o = *impl->origin;
  const std::string origin_url = fmt::format("{}://{}:{}/", o.scheme, o.host, o.port);
  curl_easy_setopt(c, CURLOPT_URL, origin_url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  // The request and its reply are HTTP/1.1, written and read here: TLS offers nothing else by
  // ALPN, so that a front end that would pick HTTP/2 speaks HTTP/1.1 instead.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, impl.get());
  try {
    impl->connecting = std::thread([p = impl.get()] { p->connect(); });
  } catch (const std::system_error&) {
    impl->connect();  // no thread to spare: connect now
  }
  return SingleUseConnection(std::move(impl));
}

std::expected<HttpResponse, HttpError> SingleUseConnection::send(const HttpRequest& request) {
  Impl& s = *impl_;
  if (s.used) return std::unexpected(HttpError{"이미 요청 하나를 보낸 연결"});
  s.used = true;
  if (s.connecting.joinable()) s.connecting.join();
  if (!s.setup_error.empty()) return std::unexpected(HttpError{s.setup_error});
  if (auto problem = header_problem(request.headers)) return std::unexpected(HttpError{*problem});
  const auto target = split_url(request.url);
  if (!target || !target->same_origin(*s.origin))
    return std::unexpected(HttpError{"요청 주소가 연결한 곳과 다름"});
  if (s.connected != CURLE_OK) {
    std::string msg = s.errbuf[0] ? std::string(s.errbuf) : curl_easy_strerror(s.connected);
    return std::unexpected(HttpError{std::move(msg)});
  }
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(s.curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD)
    return std::unexpected(HttpError{"요청 전에 연결이 끊김"});
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> waits(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!waits) return std::unexpected(HttpError{"HTTP 클라이언트를 만들 수 없음"});
  CURLM* multi = waits.get();

  // Whatever the peer sent before the request goes out answers no request of ours: the request is
  // not sent, and the order stays to be read back.
  {
    char early[64];
    size_t n = 0;
    const CURLcode rc = curl_easy_recv(s.curl, early, sizeof early, &n);
    if (rc == CURLE_OK && n > 0)
      return std::unexpected(HttpError{"요청을 보내기 전에 서버가 바이트를 보냄: 연결을 버림"});
    if (rc == CURLE_OK) return std::unexpected(HttpError{"요청 전에 연결이 끊김"});
    if (rc != CURLE_AGAIN)
      return std::unexpected(
          HttpError{fmt::format("요청 전에 연결이 끊김: {}", curl_easy_strerror(rc))});
  }

  const RequestText text(request, *target);
  const auto timeout = s.options.timeout;
  const SteadyPoint deadline = std::chrono::steady_clock::now() + timeout;
  const auto late = [&] {
    return HttpError{fmt::format("{}ms 안에 응답이 오지 않음", timeout.count())};
  };
  const std::string_view bytes = text.bytes();
  for (size_t sent = 0; sent < bytes.size();) {
    if (millis_left(deadline) == 0) return std::unexpected(late());
    size_t n = 0;
    const CURLcode rc = curl_easy_send(s.curl, bytes.data() + sent, bytes.size() - sent, &n);
    if (rc == CURLE_AGAIN) {
      if (auto e = wait_on_socket(multi, socket, CURL_WAIT_POLLOUT, deadline, timeout))
        return std::unexpected(HttpError{std::move(*e)});
      continue;
    }
    if (rc != CURLE_OK)
      return std::unexpected(
          HttpError{fmt::format("요청을 보내지 못함: {}", curl_easy_strerror(rc))});
    sent += n;
  }

  // The deadline is looked at before every read, not only when the socket is empty: a peer that
  // never stops sending ends the call at it all the same.
  HttpResponse response;
  HttpReplyReader reader(response, s.options.max_body_bytes);
  std::string buffer(16 * 1024, '\0');
  for (;;) {
    if (millis_left(deadline) == 0) return std::unexpected(late());
    size_t n = 0;
    const CURLcode rc = curl_easy_recv(s.curl, buffer.data(), buffer.size(), &n);
    if (rc == CURLE_AGAIN) {
      if (auto e = wait_on_socket(multi, socket, CURL_WAIT_POLLIN, deadline, timeout))
        return std::unexpected(HttpError{std::move(*e)});
      continue;
    }
    if (rc != CURLE_OK)
      return std::unexpected(
          HttpError{fmt::format("응답을 받지 못함: {}", curl_easy_strerror(rc))});
    if (n == 0) {
      if (auto missing = reader.at_end()) return std::unexpected(HttpError{std::move(*missing)});
      break;
    }
    const auto step = reader.feed(std::string_view(buffer.data(), n));
    if (step == HttpReplyReader::Step::Bad) return std::unexpected(HttpError{reader.error()});
    if (step == HttpReplyReader::Step::Done) break;
  }
  if (reader.over_cap()) response.body_error = body_cap_text(s.options.max_body_bytes);
  return response;
}

std::string url_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char ch : value) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace morvik
