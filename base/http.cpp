#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "base/http_tls.h"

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
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    sink->headers->clear();  // a new response (e.g. after 100 Continue)
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  sink->headers->emplace_back(std::move(name), std::string(value));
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
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");   // never a proxy from the environment
  if (!detail::keep_tls_keys_private(c)) {  // nor a TLS key-log file (SSLKEYLOGFILE)
    free_headers();
    return std::unexpected(HttpError{"TLS 키 기록을 끌 수 없어 요청하지 않음"});
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->options.timeout.count()));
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
    response.body_error =
        fmt::format("응답 본문이 {}바이트 한도를 넘음", impl_->options.max_body_bytes);
    return response;
  }
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(HttpError{std::move(msg)});
  }
  response.status = static_cast<uint16_t>(status);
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
