#pragma once
// The three built-in strategies, the default first, with what the page shows of each. The shell
// accepts no other id.

#include <array>
#include <string>
#include <string_view>

namespace morvik::shell {

// One catalog strategy.
struct CatalogStrategy {
  std::string_view id, label, description, total_return_pct, max_drawdown_pct, sharpe;
};

inline constexpr std::array<CatalogStrategy, 3> kStrategyCatalog = {{
    {"composite_equal_k10", "밸런스드",
     "가치·모멘텀·퀄리티 3팩터 균등가중 — 위험조정수익 기준 최종 채택안.", "+735.11%", "7.41%",
     "2.142"},
    {"value_tilt_k10", "밸류 중심", "가치 60% 비중 — 낙폭이 가장 얕고, 완만하게 우상향.",
     "+780.34%", "5.77%", "2.106"},
    {"momentum_only_k10", "모멘텀",
     "12-1 모멘텀 단일 팩터 — 총수익은 가장 높지만 낙폭도 가장 크다.", "+970.22%", "14.51%",
     "2.036"},
}};
inline constexpr std::string_view kDefaultStrategy = kStrategyCatalog[0].id;

// The catalog row of an id, or null when the id is not one of the three (byte for byte).
constexpr const CatalogStrategy* find_strategy(std::string_view id) {
  for (const auto& s : kStrategyCatalog)
    if (s.id == id) return &s;
  return nullptr;
}

// True when the id is byte for byte one of the three.
constexpr bool is_catalog_strategy(std::string_view id) { return find_strategy(id) != nullptr; }

struct ShellSettings;

// The settings' strategy when it is one of the catalog ids byte for byte, else the default.
std::string effective_strategy_id(const ShellSettings& settings);

}  // namespace morvik::shell
