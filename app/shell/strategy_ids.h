#pragma once
// The ids of the three built-in strategies, the default first. The shell accepts no other id.

#include <array>
#include <string_view>

namespace morvik::shell {

inline constexpr std::array<std::string_view, 3> kStrategyIds = {
    "composite_equal_k10", "value_tilt_k10", "momentum_only_k10"};
inline constexpr std::string_view kDefaultStrategy = kStrategyIds[0];

// True when the id is byte for byte one of the three.
constexpr bool is_catalog_strategy(std::string_view id) {
  for (auto known : kStrategyIds)
    if (known == id) return true;
  return false;
}

}  // namespace morvik::shell
