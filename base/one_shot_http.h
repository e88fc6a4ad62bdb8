#pragma once
// One request on a client of its own, for the occasional calls to the maker's server (reports,
// the address echo): the client is built, the request sent and the answer's status required to
// be 2xx, each failure a text the user can read.

#include <cstdint>
#include <expected>
#include <string>

#include "base/http.h"

namespace morvik {

// Why a one-shot request gave no 2xx answer.
struct OneShotHttpError {
  enum class Kind { ClientInit, Send, Status };
  Kind kind = Kind::Send;
  std::string detail;   // ClientInit, Send: the HTTP client's text
  uint16_t status = 0;  // Status

  static OneShotHttpError client_init(std::string d) { return {Kind::ClientInit, std::move(d), 0}; }
  static OneShotHttpError send(std::string d) { return {Kind::Send, std::move(d), 0}; }
  static OneShotHttpError http_status(uint16_t s) { return {Kind::Status, {}, s}; }

  // "HTTP 클라이언트 초기화 실패: {}", "전송 실패: {}", "서버 응답 HTTP {}".
  std::string text() const;
  friend bool operator==(const OneShotHttpError&, const OneShotHttpError&) = default;
};

// Builds a client with `options`, sends `request` once and gives the answer if its status is
// 200-299. The status decides first: a body past the cap fails nothing here; a caller that reads
// the body checks the answer's body_error.
std::expected<HttpResponse, OneShotHttpError> send_one_shot(const HttpClientOptions& options,
                                                            const HttpRequest& request);

}  // namespace morvik
