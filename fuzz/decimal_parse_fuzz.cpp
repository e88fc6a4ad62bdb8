// Fuzzes parse_decimal: any text either fails or gives a value whose decimal_text reads back,
// through both parsers, to an equal value with the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/decimal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = morvik::parse_decimal(text);
  if (!value) return 0;
  if (value->scale() > morvik::Decimal::kMaxScale) std::abort();
  if (value->is_zero() && value->is_negative()) std::abort();

  const std::string written = morvik::decimal_text(*value);
  const auto again = morvik::parse_decimal(written);
  const auto plain = morvik::Decimal::parse_plain(written);
  if (!again || !plain) std::abort();
  if (!(*again == *value) || !(*plain == *value)) std::abort();
  if (morvik::decimal_text(*again) != written) std::abort();
  if (written.find_first_of("eE") != std::string::npos) std::abort();
  if (written == "-0" || (written.find('.') != std::string::npos && written.back() == '0')) {
    std::abort();
  }
  // The stored text reads back exactly, scale included.
  const auto stored = morvik::Decimal::parse_plain(value->to_string());
  if (!stored || stored->to_string() != value->to_string()) std::abort();
  return 0;
}
