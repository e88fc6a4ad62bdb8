#include "brokers/okx/precheck.h"

#include <fmt/format.h>

#include "brokers/okx/checked_decimal.h"
#include "brokers/okx/client.h"
#include "brokers/okx/symbols.h"

namespace morvik::brokers::okx {

Decimal floor_to_lot(const Decimal& quantity, const Decimal& lot_sz) {
  if (!(lot_sz > Decimal())) return quantity;
  const Decimal down = quantity.floor_to_step(lot_sz);  // toward zero
  if (!quantity.is_negative() || down == quantity) return down;
  // Toward negative infinity for a negative quantity that is not a multiple.
  auto below = down.sub(lot_sz);
  return below ? *below : down;
}

std::expected<void, BrokerError> OkxClient::precheck(const ApiCredentials& credentials,
                                                     const std::vector<OrderIntent>& targets) {
  instruments_.clear();
  MORVIK_OKX_TRY(account, balance(credentials));

  std::vector<std::string> problems;
  Decimal holdings_value;
  for (const OrderIntent& target : targets) {
    const std::string& symbol = target.symbol;
    if (!is_supported_symbol(symbol))
      return std::unexpected(
          BrokerError::not_submitted(fmt::format("지원하지 않는 종목 코드 형식: {}", symbol)));
    const std::string inst_id = stock_token_inst_id(symbol);
    const std::string ccy = stock_token_ccy(symbol);
    const Decimal holding = account.holding(ccy);
    const bool zero_weight = target.target_weight.is_zero();
    const bool positive_weight = target.target_weight > Decimal();

    MORVIK_OKX_TRY(listed, instrument(inst_id));
    if (!listed) {
      if (positive_weight) problems.push_back(fmt::format("{} (OKX 미상장)", symbol));
      continue;
    }
    const Instrument& inst = *listed;
    if (!inst.stock_token || !inst.usdt_quoted) {
      problems.push_back(fmt::format("{} (주식 토큰이 아님)", symbol));
      continue;
    }
    // A suspended instrument is harmless only for a zero weight with less than one minimum
    // order held: nothing would be traded in it anyway.
    if (!inst.live && (positive_weight || holding >= inst.min_sz)) {
      problems.push_back(fmt::format("{} (거래 정지 중)", symbol));
      continue;
    }
    if (holding > Decimal()) {
      MORVIK_OKX_TRY(quote, best_quotes(inst_id));
      Decimal value;
      if (!zero_weight) {
        MORVIK_OKX_TRY(v, checked(holding.mul(quote.ask), symbol));
        value = v;
      } else {
        const Decimal sellable = floor_to_lot(account.available(ccy), inst.lot_sz);
        if (!(sellable < inst.min_sz)) {
          MORVIK_OKX_TRY(v, checked(sellable.mul(quote.bid), symbol));
          value = v;
        }
      }
      MORVIK_OKX_TRY(sum, checked(holdings_value.add(value), symbol));
      holdings_value = sum;
    }
    instruments_.insert_or_assign(symbol, InstrumentSpec{inst.inst_id, inst.lot_sz, inst.min_sz});
  }

  if (!problems.empty()) {
    instruments_.clear();
    return std::unexpected(BrokerError::not_submitted(fmt::format(
        "거래할 수 없는 종목이 있어 이번에는 실행하지 않습니다: {}", fmt::join(problems, ", "))));
  }
  // A sum past the decimal range is anything but nothing to operate with.
  const auto operating = account.available(kQuoteCcy).add(holdings_value);
  if (operating && !(*operating > Decimal())) {
    instruments_.clear();
    return std::unexpected(BrokerError::not_submitted(
        "운용할 USDT 잔고가 없습니다 — OKX 현물 계좌에 USDT를 입금한 뒤 다시 실행됩니다"));
  }
  return {};
}

}  // namespace morvik::brokers::okx
