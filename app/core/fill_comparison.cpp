// The comparisons that confirm a run: fills against targets, and holdings against targets.

#include "app/core/fill_comparison.h"

#include <fmt/format.h>

#include <algorithm>

#include "brokers/okx/instrument_spec.h"

namespace morvik::core {

namespace okx = brokers::okx;
using store::OrderIntent;

std::optional<std::string> compare_fills(std::span<const OrderIntent> targets,
                                         std::span<const OrderIntent> fills) {
  for (const auto& target : targets) {
    auto fill = std::find_if(fills.begin(), fills.end(),
                             [&](const OrderIntent& f) { return f.symbol == target.symbol; });
    if (fill == fills.end()) return fmt::format("미체결 심볼 {}", target.symbol);
    if (!(fill->target_weight == target.target_weight)) {
      return fmt::format("체결 비중 불일치 {}", target.symbol);
    }
  }
  return std::nullopt;
}

std::vector<std::string> unfilled_targets(std::span<const OrderIntent> targets,
                                          std::span<const OrderIntent> fills) {
  std::vector<std::string> out;
  for (const auto& target : targets) {
    auto fill = std::find_if(fills.begin(), fills.end(),
                             [&](const OrderIntent& f) { return f.symbol == target.symbol; });
    if (fill == fills.end() || !(fill->target_weight == target.target_weight))
      out.push_back(target.symbol);
  }
  return out;
}

bool positions_match_targets(std::span<const okx::BrokerPosition> positions,
                             std::span<const OrderIntent> targets,
                             const std::map<std::string, okx::InstrumentSpec>& rules) {
  for (const auto& target : targets) {
    const bool zero_target = target.target_weight.is_zero();
    Decimal held;
    for (const auto& p : positions) {
      if (p.symbol != target.symbol) continue;
      // Of a zero weight, what open orders of the user's hold is not the run's to sell.
      auto own = zero_target ? p.quantity.sub(p.frozen) : p.quantity;
      auto sum = own ? held.add(*own) : own;
      if (!sum) return false;  // beyond the decimal range: nothing that can be confirmed
      held = *sum;
    }
    if (!zero_target) {
      if (!(held > Decimal())) return false;
      continue;
    }
    if (held.is_zero()) continue;
    auto rule = rules.find(target.symbol);
    if (rule == rules.end() || !okx::untradeable(held, rule->second.lot_sz, rule->second.min_sz))
      return false;
  }
  return true;
}

}  // namespace morvik::core
