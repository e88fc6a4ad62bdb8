#pragma once
// Blocking HTTP(S) client on libcurl. One total timeout per client, TLS always verified, redirects
// never followed, neither a proxy nor a TLS key-log file taken from the environment, header lines
// kept single lines, reply bodies capped. One client keeps its connection for reuse; calls on one
// client are serialised.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvik {

enum class HttpMethod { Get, Post };
const char* method_text(HttpMethod m);  // "GET" / "POST"

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::string body;     // empty: no body
};

struct HttpResponse {
  uint16_t status = 0;
  std::string body;
  HttpHeaders headers;  // names in lower case, in arrival order
  // Set when the body went past the client's cap: reading stopped there, `body` holds the part
  // that fitted, and this is the text of why the rest is missing. The status is the server's all
  // the same, so that a caller decides by it first and reads the body only where it needs it.
  std::optional<std::string> body_error;
  // Value of the first header of that (lower-case) name, or "".
  std::string header(std::string_view lower_name) const;
};

// The client's error text: curl's message for a failed build, send or read.
struct HttpError {
  std::string message;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{15000};
  size_t max_body_bytes = 4 * 1024 * 1024;
  // A PEM file of the certificate authorities that TLS peers are verified against in place of the
  // system's; empty (always, outside tests and benchmarks on the loopback interface): the system's.
  std::string ca_file;
};

class HttpClient {
 public:
  static std::expected<HttpClient, HttpError> create(HttpClientOptions options);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Any status is a response, also one whose body passed the cap (see body_error); only a failure
  // to send, or to read the status, is an error.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One connection made ahead of the one request it will carry, then closed. TCP and TLS are set up
// on a thread of its own while the caller does something else (waits out a pause), and the
// request, written out here as HTTP/1.1 with "Connection: close", goes out once on it when the
// caller sends; its reply is read by HttpReplyReader (http_reply_reader.h). libcurl only
// connects: it neither keeps nor reuses the connection, so nothing can send the request a second
// time; a connection found dead fails the request, and the caller decides what that means. TLS
// offers HTTP/1.1 alone. Bytes the peer sent before the request went out are no reply: the
// request is then not sent and fails. As for HttpClient: TLS verified, no redirect followed, no
// proxy, no TLS key-log file, header lines kept single lines, the body capped; the time-out counts
// once for the connection and once more from the moment the request is sent to the reply's last
// byte, however the peer sends. The request's text (it carries the key, the signature and the
// passphrase) is one block, zeroed before it is freed.
class SingleUseConnection {
 public:
  // Begins connecting to the origin (scheme, host and port) of `url` and returns at once.
  static SingleUseConnection open(std::string_view url, HttpClientOptions options);
  SingleUseConnection(SingleUseConnection&&) noexcept;
  SingleUseConnection& operator=(SingleUseConnection&&) noexcept;
  // Stops a connection under way at once (its thread leaves the wait it is in), or closes it.
  ~SingleUseConnection();

  // Waits until the connection is made, then sends the request on it and reads the answer to its
  // end. The request's URL must be of the origin the connection was opened to. The first call
  // consumes the connection; every later one fails without sending anything. Any status is a
  // response, also one whose body passed the cap (see HttpResponse::body_error).
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

 private:
  struct Impl;
  explicit SingleUseConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Percent-encoding of one query or form value (RFC 3986 unreserved characters kept).
std::string url_encode(std::string_view value);

// `url` without its trailing "/" characters, so that a path can be appended to a base URL.
inline std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace morvik
