#pragma once
// The errors of registering an exchange API key: the credential store's failure to write the key
// record (KeychainError) and the registration's own error (KeyRegistrationError), which is also
// the error of reading a key's account configuration.

#include <cstdint>
#include <string>
#include <variant>

#include "brokers/okx/errors.h"

namespace morvik::brokers::okx {

// A failed write of the key record to the credential store.
struct KeychainError : VariantAccess<KeychainError> {
  struct Serialize {  // the record cannot be written as JSON
    std::string text;
    friend bool operator==(const Serialize&, const Serialize&) = default;
  };
  struct Store {  // the credential store refused the write
    std::string text;
    friend bool operator==(const Store&, const Store&) = default;
  };
  struct Access {  // the entry cannot be opened
    std::string text;
    friend bool operator==(const Access&, const Access&) = default;
  };
  using Value = std::variant<Serialize, Store, Access>;  // declaration order
  Value value;

  template <AlternativeOf<Value> V>
  KeychainError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: a variant is an error

  // "키체인 데이터 직렬화 실패: {}", "키체인 저장 실패: {}", "키체인 접근 오류: {}".
  std::string text() const;
  friend bool operator==(const KeychainError&, const KeychainError&) = default;
};

// The error of a key registration and of the account-configuration query.
struct KeyRegistrationError : VariantAccess<KeyRegistrationError> {
  struct WithdrawPermission {
    std::string perms;  // the permissions joined with ","
    friend bool operator==(const WithdrawPermission&, const WithdrawPermission&) = default;
  };
  struct NoTradePermission {
    std::string perms;  // the permissions joined with ","
    friend bool operator==(const NoTradePermission&, const NoTradePermission&) = default;
  };
  using Transport = TransportFailure;
  using Http = HttpFailure;
  using Api = ApiFailure;
  using Format = FormatFailure;
  struct Keychain {
    KeychainError error;
    friend bool operator==(const Keychain&, const Keychain&) = default;
  };
  // A key, secret or passphrase refused before any request (empty, or holding a control
  // character that would break into the request's headers); the text names the field.
  struct InvalidInput {
    std::string text;
    friend bool operator==(const InvalidInput&, const InvalidInput&) = default;
  };
  // Declaration order.
  using Value = std::variant<WithdrawPermission, NoTradePermission, Transport, Http, Api, Format,
                             Keychain, InvalidInput>;
  Value value;

  template <AlternativeOf<Value> V>
  KeyRegistrationError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: a variant is an error
  // The variant of the same name (Transport, Http, Api, Format), payload unchanged.
  KeyRegistrationError(OkxError e) : value(std::move(e).widen<Value>()) {}  // NOLINT: conversion
  // A transport that cannot be built, or a request that cannot be sent.
  KeyRegistrationError(TransportError e) : value(Transport{std::move(e)}) {}  // NOLINT
  KeyRegistrationError(KeychainError e) : value(Keychain{std::move(e)}) {}    // NOLINT

  // "출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm={})",
  // "trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm={})", "HTTP 전송 오류: {}",
  // "거래소 응답 HTTP {}: {}", "거래소 API 오류 code={}: {}", "거래소 응답 형식 오류: {}",
  // "키체인 오류: {}", and the refusal's own text for InvalidInput.
  std::string text() const;
  friend bool operator==(const KeyRegistrationError&, const KeyRegistrationError&) = default;
};

}  // namespace morvik::brokers::okx
