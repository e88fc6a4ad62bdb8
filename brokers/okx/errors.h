#pragma once
// The errors of the exchange adapter: the transport's failure, the failure of one REST call, and
// the error every broker operation reports to the run engine and the shell. Each has a text()
// giving the Korean sentence the user sees.

#include <cstdint>
#include <string>
#include <variant>

#include "base/variant_error.h"

namespace morvik::brokers::okx {

// The transport's one failure (kind Http): the HTTP client's error text when the client cannot
// be built, the request cannot be sent or completed (time-out included), or the body cannot be
// read.
struct TransportError {
  enum class Kind { Http };
  Kind kind = Kind::Http;
  std::string message;

  static TransportError http(std::string message) { return {Kind::Http, std::move(message)}; }
  // "HTTP 전송 실패: {}"
  std::string text() const;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// The payloads of a failed REST call, shared by every error that passes such a failure on under
// the variant names Transport, Http, Api and Format.
struct TransportFailure {  // the request never got an HTTP answer
  TransportError error;
  friend bool operator==(const TransportFailure&, const TransportFailure&) = default;
};
struct HttpFailure {  // an answer with a status other than 200
  uint16_t status = 0;
  std::string body;
  friend bool operator==(const HttpFailure&, const HttpFailure&) = default;
};
struct ApiFailure {  // the exchange's own error code and message
  std::string code;
  std::string msg;
  friend bool operator==(const ApiFailure&, const ApiFailure&) = default;
};
struct FormatFailure {  // an answer that is not the expected form
  std::string text;
  friend bool operator==(const FormatFailure&, const FormatFailure&) = default;
};

// The exchange's texts of the four failures: "HTTP 전송 오류: {}", "거래소 응답 HTTP {}: {}",
// "거래소 API 오류 code={}: {}", "거래소 응답 형식 오류: {}". The body of an HTTP answer is shown
// in words (readable_reply_body: an HTML page as its text, a JSON record as its message and
// code); one with nothing readable reads "거래소 응답 HTTP {} (거래소가 이유를 보내지 않음)" (and
// the broker's likewise).
std::string exchange_text(const TransportFailure& e);
std::string exchange_text(const HttpFailure& e);
std::string exchange_text(const ApiFailure& e);
std::string exchange_text(const FormatFailure& e);

// The failure of one REST call.
struct OkxError : VariantAccess<OkxError> {
  using Transport = TransportFailure;
  using Http = HttpFailure;
  using Api = ApiFailure;
  using Format = FormatFailure;
  using Value = std::variant<Transport, Http, Api, Format>;  // declaration order
  Value value;

  template <AlternativeOf<Value> V>
  OkxError(V&& v) : value(std::forward<V>(v)) {}                  // NOLINT: a variant is an error
  OkxError(TransportError e) : value(Transport{std::move(e)}) {}  // NOLINT: conversion

  static OkxError http(uint16_t status, std::string body) { return Http{status, std::move(body)}; }
  static OkxError api(std::string code, std::string msg) {
    return Api{std::move(code), std::move(msg)};
  }
  static OkxError format(std::string text) { return Format{std::move(text)}; }

  // The same failure, payload unchanged, as the value of a wider error that holds the four
  // payloads among its own variants.
  template <class Wider>
  Wider widen() && {
    return std::visit([](auto& v) -> Wider { return std::move(v); }, value);
  }

  // "HTTP 전송 오류: {}", "거래소 응답 HTTP {}: {}", "거래소 API 오류 code={}: {}",
  // "거래소 응답 형식 오류: {}".
  std::string text() const;
  friend bool operator==(const OkxError&, const OkxError&) = default;
};

// The error of every broker operation, as the run engine and the shell see it. Its text is shown
// to the user; the core searches it for the exchange code "50110".
struct BrokerError : VariantAccess<BrokerError> {
  struct FillReadback {
    std::string text;
    friend bool operator==(const FillReadback&, const FillReadback&) = default;
  };
  using Transport = TransportFailure;
  using Http = HttpFailure;
  using Api = ApiFailure;
  using Format = FormatFailure;
  struct NotSubmitted {
    std::string text;
    friend bool operator==(const NotSubmitted&, const NotSubmitted&) = default;
  };
  struct AllRejected {
    std::string text;
    friend bool operator==(const AllRejected&, const AllRejected&) = default;
  };
  // Declaration order.
  using Value = std::variant<FillReadback, Transport, Http, Api, Format, NotSubmitted, AllRejected>;
  Value value;

  template <AlternativeOf<Value> V>
  BrokerError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: a variant is an error
  // The variant of the same name (Transport, Http, Api, Format), payload unchanged.
  BrokerError(OkxError e) : value(std::move(e).widen<Value>()) {}  // NOLINT: conversion

  static BrokerError fill_readback(std::string t) { return FillReadback{std::move(t)}; }
  static BrokerError format(std::string t) { return Format{std::move(t)}; }
  static BrokerError not_submitted(std::string t) { return NotSubmitted{std::move(t)}; }
  static BrokerError all_rejected(std::string t) { return AllRejected{std::move(t)}; }

  // "브로커 체결 되읽기 실패: {}", "브로커 전송 오류: {}", "브로커 HTTP 오류 {}: {}",
  // "브로커 API 오류 code={}: {}", "브로커 응답 형식 오류: {}", "주문 준비 실패(주문 미접수): {}",
  // "주문 전부 거부(접수 0건): {}".
  std::string text() const;
  friend bool operator==(const BrokerError&, const BrokerError&) = default;
};

}  // namespace morvik::brokers::okx
