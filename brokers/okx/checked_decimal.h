#pragma once
// Decimal arithmetic of the pre-check and the execution. A result outside the decimal range (not
// reachable with exchange data) becomes a format error naming the symbol, never a wrong number.

#include <fmt/format.h>

#include <expected>
#include <string_view>

#include "base/decimal.h"
#include "brokers/okx/errors.h"

namespace morvik::brokers::okx {

inline std::expected<Decimal, BrokerError> checked(std::expected<Decimal, DecimalError> r,
                                                   std::string_view symbol) {
  if (r) return *r;
  return std::unexpected(BrokerError::format(fmt::format("{} 수량·금액 계산 범위 초과", symbol)));
}

}  // namespace morvik::brokers::okx

// `var` = the value of an std::expected expression, or return its error from the enclosing
// function (which returns std::expected with the same error type).
#define MORVIK_OKX_TRY(var, expr)                                             \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)
