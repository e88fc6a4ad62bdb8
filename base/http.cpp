#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

// One header line of a reply, kept with its name in lower case; the status line of a new reply
// (after 100 Continue, say) drops the headers before it, and a line without a colon is skipped.
void take_header_line(std::string_view line, HttpHeaders& headers) {
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  headers.emplace_back(std::move(name), std::string(value));
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  take_header_line(std::string_view(data, len), *sink->headers);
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

// Reads one HTTP/1.1 reply from the bytes as they arrive: the status line and headers (interim
// 1xx replies skipped), then the body as its headers frame it (Content-Length, chunked, or up to
// the end of the connection), capped.
class ReplyReader {
 public:
  enum class Step { More, Done, Bad };
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  static constexpr size_t kMaxChunkLine = 1024;

  ReplyReader(HttpResponse& response, size_t cap) : response_(&response), cap_(cap) {}

  Step feed(std::string_view bytes) {
    received_any_ = received_any_ || !bytes.empty();
    while (!bytes.empty() && !done()) {  // what follows a whole reply is not read
      Step step = Step::More;
      if (state_ == State::Head) {
        step = feed_head(bytes);
      } else if (state_ == State::Chunked) {
        step = feed_chunked(bytes);
      } else {
        step = take_body(bytes, bytes.size());
        bytes = {};
        if (step == Step::More && framing_ == Framing::Length && left_ == 0) step = Step::Done;
      }
      if (step != Step::More) return step;
    }
    return done() ? Step::Done : Step::More;
  }

  // The connection ended: the reply is whole, or the text of what is missing.
  std::optional<std::string> at_end() const {
    if (done() || (state_ == State::Body && framing_ == Framing::ToEnd)) return std::nullopt;
    if (!received_any_) return std::string("응답 없이 연결이 끊김");
    return std::string("응답이 끝나기 전에 연결이 끊김");
  }

  const std::string& error() const { return error_; }
  bool over_cap() const { return over_; }

 private:
  enum class State { Head, Body, Chunked, Done };
  enum class Framing { Length, ToEnd };
  enum class ChunkPart { Size, Data, DataEnd, Trailer };

  bool done() const { return state_ == State::Done; }

  Step bad(std::string text) {
    error_ = std::move(text);
    return Step::Bad;
  }

  Step feed_head(std::string_view& bytes) {
    const size_t before = head_.size();
    head_.append(bytes.substr(0, std::min(bytes.size(), kMaxHeadBytes + 4 - head_.size())));
    const size_t end = head_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head_.size() > kMaxHeadBytes) return bad("응답 헤더가 너무 김");
      bytes = {};
      return Step::More;
    }
    bytes.remove_prefix(end + 4 - before);
    return read_head(std::string_view(head_).substr(0, end + 2));
  }

  Step read_head(std::string_view head) {
    // "HTTP/1.1 200 OK"
    const size_t line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ')
      return bad("응답의 상태 줄을 읽을 수 없음");
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
      if (status_line[i] < '0' || status_line[i] > '9') return bad("응답의 상태 줄을 읽을 수 없음");
      status = status * 10 + (status_line[i] - '0');
    }
    HttpHeaders headers;
    for (std::string_view rest = head.substr(line_end + 2); !rest.empty();) {
      const size_t eol = rest.find("\r\n");
      take_header_line(rest.substr(0, eol), headers);
      rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
    }
    head_.clear();
    if (status >= 100 && status < 200 && status != 101) return Step::More;  // interim: next head
    response_->status = static_cast<uint16_t>(status);
    response_->headers = std::move(headers);

    bool chunked = false;
    std::optional<size_t> length;
    for (const auto& [name, value] : response_->headers) {
      if (name == "transfer-encoding") {
        const size_t comma = value.rfind(',');
        std::string_view last =
            std::string_view(value).substr(comma == std::string::npos ? 0 : comma + 1);
        while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
        chunked = ascii_iequals(last, "chunked");
      } else if (name == "content-length") {
        size_t n = 0;
        if (value.empty() || value.size() > 18) return bad("응답의 Content-Length를 읽을 수 없음");
        for (char c : value) {
          if (c < '0' || c > '9') return bad("응답의 Content-Length를 읽을 수 없음");
          n = n * 10 + static_cast<size_t>(c - '0');
        }
        if (length && *length != n) return bad("응답의 Content-Length가 서로 다름");
        length = n;
      }
    }
    if (status == 204 || status == 304) {
      state_ = State::Done;
    } else if (chunked) {
      state_ = State::Chunked;
    } else if (length) {
      state_ = *length == 0 ? State::Done : State::Body;
      framing_ = Framing::Length;
      left_ = *length;
    } else {
      state_ = State::Body;
      framing_ = Framing::ToEnd;
    }
    return done() ? Step::Done : Step::More;
  }

  // Up to `n` bytes of the body; the cap ends the reply.
  Step take_body(std::string_view bytes, size_t n) {
    if (framing_ == Framing::Length && state_ == State::Body) n = std::min(n, left_);
    std::string& body = response_->body;
    if (body.size() + n > cap_) {
      body.append(bytes.substr(0, cap_ - body.size()));
      over_ = true;
      state_ = State::Done;
      return Step::Done;
    }
    body.append(bytes.substr(0, n));
    if (framing_ == Framing::Length && state_ == State::Body) left_ -= n;
    return Step::More;
  }

  Step feed_chunked(std::string_view& bytes) {
    while (!bytes.empty()) {
      if (part_ == ChunkPart::Data) {
        const size_t n = std::min(bytes.size(), left_);
        if (take_body(bytes, n) == Step::Done) return Step::Done;
        bytes.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) part_ = ChunkPart::DataEnd;
        continue;
      }
      const char c = bytes.front();
      bytes.remove_prefix(1);
      if (c != '\n') {
        if (line_.size() >= kMaxChunkLine) return bad("응답의 청크 줄이 너무 김");
        line_.push_back(c);
        continue;
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      const std::string line = std::exchange(line_, {});
      if (part_ == ChunkPart::DataEnd) {
        if (!line.empty()) return bad("응답의 청크가 길이와 맞지 않음");
        part_ = ChunkPart::Size;
      } else if (part_ == ChunkPart::Size) {
        size_t size = 0, digits = 0;
        for (char h : line) {
          int v = -1;
          if (h >= '0' && h <= '9') v = h - '0';
          if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
          if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
          if (v < 0) break;  // a chunk extension, or blanks before it
          if (++digits > 15) return bad("응답의 청크 길이를 읽을 수 없음");
          size = size * 16 + static_cast<size_t>(v);
        }
        if (digits == 0) return bad("응답의 청크 길이를 읽을 수 없음");
        left_ = size;
        part_ = size == 0 ? ChunkPart::Trailer : ChunkPart::Data;
      } else if (line.empty()) {  // the end of the trailer
        state_ = State::Done;
        return Step::Done;
      }
    }
    return Step::More;
  }

  HttpResponse* response_;
  size_t cap_;
  State state_ = State::Head;
  Framing framing_ = Framing::ToEnd;
  ChunkPart part_ = ChunkPart::Size;
  size_t left_ = 0;
  std::string head_;
  std::string line_;
  std::string error_;
  bool over_ = false;
  bool received_any_ = false;
};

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

}  // namespace

struct SingleUseConnection::Impl {
  HttpClientOptions options;
  std::optional<UrlParts> origin;
  std::string setup_error;  // set: nothing was started
  CURL* curl = nullptr;
  std::thread connecting;
  CURLcode connected = CURLE_FAILED_INIT;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool used = false;

  void connect() { connected = curl_easy_perform(curl); }

  ~Impl() {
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
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!multi) return std::unexpected(HttpError{"HTTP 클라이언트를 만들 수 없음"});

  // The request as it goes out. Its header lines may carry keys and passphrases: zeroed once sent.
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method_text(request.method),
                                 target->target, target->host_header);
  for (const auto& [name, value] : request.headers) {
    text.append(name).append(": ").append(value).append("\r\n");
  }
  if (request.method == HttpMethod::Post || !request.body.empty())
    text.append(fmt::format("Content-Length: {}\r\n", request.body.size()));
  text.append("Connection: close\r\n\r\n").append(request.body);
  struct Wipe {
    std::string& t;
    ~Wipe() { sodium_memzero(t.data(), t.capacity()); }
  } wipe{text};

  const auto timeout = s.options.timeout;
  const SteadyPoint deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t sent = 0; sent < text.size();) {
    size_t n = 0;
    const CURLcode rc = curl_easy_send(s.curl, text.data() + sent, text.size() - sent, &n);
    if (rc == CURLE_AGAIN) {
      if (auto e = wait_on_socket(multi.get(), socket, CURL_WAIT_POLLOUT, deadline, timeout))
        return std::unexpected(HttpError{std::move(*e)});
      continue;
    }
    if (rc != CURLE_OK)
      return std::unexpected(
          HttpError{fmt::format("요청을 보내지 못함: {}", curl_easy_strerror(rc))});
    sent += n;
  }

  HttpResponse response;
  ReplyReader reader(response, s.options.max_body_bytes);
  std::string buffer(16 * 1024, '\0');
  for (;;) {
    size_t n = 0;
    const CURLcode rc = curl_easy_recv(s.curl, buffer.data(), buffer.size(), &n);
    if (rc == CURLE_AGAIN) {
      if (auto e = wait_on_socket(multi.get(), socket, CURL_WAIT_POLLIN, deadline, timeout))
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
    if (step == ReplyReader::Step::Bad) return std::unexpected(HttpError{reader.error()});
    if (step == ReplyReader::Step::Done) break;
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
