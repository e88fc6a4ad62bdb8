#include "brokers/okx/precheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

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

namespace {

// The text of an instrument lookup's error when it is about the trading rules alone: the lot
// step or the minimum size missing or not a decimal ("lotSz 파싱 불가", "minSz 필드 없음"). Any
// other failure (a reply that is not JSON, say) is the exchange's and not the instrument's.
std::optional<std::string> unreadable_trading_rule(const BrokerError& e) {
  const auto* format = e.get<BrokerError::Format>();
  if (!format) return std::nullopt;
  for (std::string_view rule : {"lotSz ", "minSz "})
    if (format->text.starts_with(rule)) return format->text;
  return std::nullopt;
}

}  // namespace

Decimal OkxClient::runs_part(const std::string& symbol, const Decimal& available) const {
  const auto limit = sale_limits_.find(symbol);
  if (limit == sale_limits_.end()) return available;
  return std::clamp(limit->second, Decimal(), std::max(available, Decimal()));
}

std::expected<void, BrokerError> OkxClient::precheck(const ApiCredentials& credentials,
                                                     const std::vector<OrderIntent>& targets) {
  instruments_.clear();
  cap_too_small_.clear();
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

    auto looked_up = instrument(inst_id);
    if (!looked_up) {
      if (auto rule = unreadable_trading_rule(looked_up.error())) {
        // Trading rules that cannot be read are no rules to size an order by.
        problems.push_back(
            fmt::format("{} (거래소가 보낸 거래 규칙을 읽을 수 없음: {})", symbol, *rule));
        continue;
      }
    }
    MORVIK_OKX_TRY(listed, std::move(looked_up));
    if (!listed) {
      if (positive_weight) problems.push_back(fmt::format("{} (OKX 미상장)", symbol));
      continue;
    }
    const Instrument& inst = *listed;
    if (!inst.stock_token || !inst.usdt_quoted) {
      problems.push_back(fmt::format("{} (주식 토큰이 아님)", symbol));
      continue;
    }
    // What the run would sell of a zero weight: what is available of it (open orders of the
    // user's own hold the rest) and the runs' own, in whole lots, when that makes at least one
    // minimum order.
    const Decimal available =
        zero_weight ? runs_part(symbol, account.available(ccy)) : account.available(ccy);
    const Decimal sellable = floor_to_lot(available, inst.lot_sz);
    const bool sells = zero_weight && !(sellable < inst.min_sz) && sellable > Decimal();
    // A suspended instrument is harmless for a zero weight of which the run sells nothing.
    if (!inst.live && (positive_weight || sells)) {
      problems.push_back(fmt::format("{} (거래 정지 중)", symbol));
      continue;
    }
    // A lot or minimum of 0 (or less) sizes no order: the run would send quantities the exchange
    // never asked for.
    const bool trades = positive_weight || (zero_weight && available > Decimal());
    if (trades && (!(inst.lot_sz > Decimal()) || !(inst.min_sz > Decimal()))) {
      problems.push_back(fmt::format("{} (거래소가 보낸 주문 단위가 0 이하: lotSz {}, minSz {})",
                                     symbol, decimal_text(inst.lot_sz), decimal_text(inst.min_sz)));
      continue;
    }
    std::optional<Quote> quote;
    if (!zero_weight && holding > Decimal()) {
      MORVIK_OKX_TRY(q, best_quotes(inst_id));
      MORVIK_OKX_TRY(v, checked(holding.mul(q.ask), symbol));
      MORVIK_OKX_TRY(sum, checked(holdings_value.add(v), symbol));
      holdings_value = sum;
      quote = q;
    } else if (sells) {
      MORVIK_OKX_TRY(q, best_quotes(inst_id));
      MORVIK_OKX_TRY(v, checked(sellable.mul(q.bid), symbol));
      MORVIK_OKX_TRY(sum, checked(holdings_value.add(v), symbol));
      holdings_value = sum;
    }
    // Under a cap, a target of which the cap cannot buy one order can never be followed.
    if (positive_weight && budget_cap_) {
      if (!quote) {
        MORVIK_OKX_TRY(q, best_quotes(inst_id));
        quote = q;
      }
      const Decimal least = std::max(inst.lot_sz, inst.min_sz);
      MORVIK_OKX_TRY(least_cost, checked(least.mul(quote->ask), symbol));
      // No order of it can be bought within the cap: the run buys none of it and names it, and
      // follows the other targets (and sells this one down should it hold more than its share).
      if (budget_cap_->usdt() < least_cost) {
        cap_too_small_.insert_or_assign(
            symbol, fmt::format("{} 최소 주문 {}개 약 {} USDT", symbol, decimal_text(least),
                                decimal_text(least_cost)));
      }
    }
    instruments_.insert_or_assign(symbol, InstrumentSpec{inst.inst_id, inst.lot_sz, inst.min_sz});
  }

  if (!problems.empty()) {
    instruments_.clear();
    cap_too_small_.clear();
    return std::unexpected(BrokerError::not_submitted(fmt::format(
        "거래할 수 없는 종목이 있어 이번에는 실행하지 않습니다: {}", fmt::join(problems, ", "))));
  }
  // A sum past the decimal range is anything but nothing to operate with.
  const auto operating = account.available(kQuoteCcy).add(holdings_value);
  if (operating && !(*operating > Decimal())) {
    instruments_.clear();
    cap_too_small_.clear();
    return std::unexpected(BrokerError::not_submitted(
        "운용할 USDT 잔고가 없습니다 — OKX 현물 계좌에 USDT를 입금한 뒤 다시 실행됩니다"));
  }
  return {};
}

}  // namespace morvik::brokers::okx
