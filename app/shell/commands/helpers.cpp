// Helpers the command bodies share: the browser, the strategy rows and the position rows.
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
