#pragma once
// Stock symbols and the exchange identifiers of their tokenized stocks.

#include <string>
#include <string_view>

namespace morvik::brokers::okx {

// The quote currency of every traded instrument.
inline constexpr std::string_view kQuoteCcy = "USDT";

// 1 to 16 characters, each an ASCII digit or a capital letter A to Z.
bool is_supported_symbol(std::string_view symbol);
// "X" + symbol: the exchange currency of the symbol's tokenized stock.
std::string stock_token_ccy(std::string_view symbol);
// "X" + symbol + "-USDT": its spot instrument id.
std::string stock_token_inst_id(std::string_view symbol);

}  // namespace morvik::brokers::okx
