#include "brokers/okx/symbols.h"

#include <fmt/format.h>

namespace morvik::brokers::okx {

bool is_supported_symbol(std::string_view symbol) {
  if (symbol.empty() || symbol.size() > 16) return false;
  for (char c : symbol)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

std::string stock_token_ccy(std::string_view symbol) { return fmt::format("X{}", symbol); }

std::string stock_token_inst_id(std::string_view symbol) {
  return fmt::format("X{}-{}", symbol, kQuoteCcy);
}

}  // namespace morvik::brokers::okx
