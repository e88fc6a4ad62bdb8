#pragma once
// Helpers of one rebalance (OkxClient::execute, in client.h): the buy candidates and the order
// of buys by shortfall.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/order_intent.h"

namespace morvik::brokers::okx {

// The cash factor of buys: what the available USDT buys is cut by it (fees, price moves).
inline constexpr std::string_view kBuyCashFactor = "0.998";
// How far above 1 the weights of a verified artifact may sum (the artifact check's tolerance): the
// last buys of such a run may be cut by up to that share of the total.
inline constexpr std::string_view kWeightSumSlack = "0.0001";

// One buy candidate of a run.
struct BuyLeg {
  std::string inst_id;
  Decimal lot_sz;
  Decimal min_sz;
  std::reference_wrapper<const OrderIntent> target;  // into the run's target list
  Decimal ask;                                       // best ask read while building the leg
  Decimal current_value;                             // holding (available plus frozen) x ask
};

// The targets of weight greater than 0, in list order.
std::vector<std::reference_wrapper<const OrderIntent>> buy_candidates(
    const std::vector<OrderIntent>& targets);

// Shortfall of a leg: target_weight x total - current_value (not clamped at 0).
Decimal buy_shortfall(const Decimal& total, const BuyLeg& leg);

// True when a is bought before b: a's shortfall is the larger.
bool by_buy_shortfall(const Decimal& total, const BuyLeg& a, const BuyLeg& b);

}  // namespace morvik::brokers::okx
