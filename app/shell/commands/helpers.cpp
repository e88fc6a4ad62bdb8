// Helpers the command bodies share: the browser, the strategy catalog and the
// position rows.
#include <fmt/format.h>

#include "app/shell/commands/commands.h"

namespace morvik::shell {

std::expected<void, ShellError> open_in_browser(const ShellState& state, std::string_view url) {
  // Only web pages: any other scheme (file:, a program's own handler) or an argument-like text
  // never reaches the launcher.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return std::unexpected(
        ShellError::settings("브라우저 열기 실패: http(s) 주소가 아닌 페이지는 열지 않습니다"));
  }
  if (!state.browser)
    return std::unexpected(ShellError::settings("브라우저 열기 실패: 브라우저 없음"));
  if (auto opened = state.browser->open(url); !opened) {
    return std::unexpected(
        ShellError::settings(fmt::format("브라우저 열기 실패: {}", opened.error())));
  }
  return {};
}

std::string ShellState::okx_guide_url() const {
  std::string_view site = env.deployment.maker_site_url;
  while (site.ends_with('/')) site.remove_suffix(1);
  return fmt::format("{}/guide/okx", site);
}

const CatalogStrategy kStrategyCatalog[3] = {
    {"composite_equal_k10", "밸런스드",
     "가치·모멘텀·퀄리티 3팩터 균등가중 — 위험조정수익 기준 최종 채택안.", "+735.11%", "7.41%",
     "2.142"},
    {"value_tilt_k10", "밸류 중심", "가치 60% 비중 — 낙폭이 가장 얕고, 완만하게 우상향.",
     "+780.34%", "5.77%", "2.106"},
    {"momentum_only_k10", "모멘텀",
     "12-1 모멘텀 단일 팩터 — 총수익은 가장 높지만 낙폭도 가장 크다.", "+970.22%", "14.51%",
     "2.036"},
};

const CatalogStrategy* find_strategy(std::string_view id) {
  for (const auto& s : kStrategyCatalog) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Strategy strategy_view(const CatalogStrategy& s, bool active) {
  return Strategy{std::string(s.id),
                  std::string(s.label),
                  std::string(s.description),
                  std::string(s.total_return_pct),
                  std::string(s.max_drawdown_pct),
                  std::string(s.sharpe),
                  active};
}

std::vector<Position> positions_to_views(const std::vector<brokers::okx::BrokerPosition>& rows) {
  std::vector<Position> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back(
        Position{r.symbol, r.quantity.to_string(),
                 r.value ? std::optional<std::string>(r.value->to_string()) : std::nullopt,
                 r.is_cash ? "cash" : "stock"});
  }
  return out;
}

}  // namespace morvik::shell
