// get_strategies, set_strategy, set_budget_cap, set_auto_rebalance and set_autostart: each
// change is written to settings.json first (one read-modify-write under the settings lock) and
// handed to the running state afterwards, so the file is never behind it.
#include <fmt/format.h>

#include "app/core/signal_client.h"
#include "app/shell/commands/commands.h"
#include "app/shell/settings.h"
#include "base/decimal.h"
#include "base/utf8.h"

namespace morvik::shell {

namespace {

// The saved strategy when it is one of the catalog's, else the default.
std::string active_strategy_id(const std::optional<ShellSettings>& settings) {
  if (settings && settings->strategy_id && find_strategy(*settings->strategy_id)) {
    return *settings->strategy_id;
  }
  return std::string(core::kDefaultStrategyId);
}

}  // namespace

std::expected<std::vector<Strategy>, ShellError> get_strategies(ShellState& state) {
  auto dir = ensure_app_data_dir(state);
  if (!dir) return std::unexpected(dir.error());
  auto settings = load_settings(*dir);
  if (!settings) return std::unexpected(settings.error());
  const std::string active = active_strategy_id(*settings);
  std::vector<Strategy> out;
  for (const auto& s : kStrategyCatalog) out.push_back(strategy_view(s, s.id == active));
  return out;
}

std::expected<Strategy, ShellError> set_strategy(ShellState& state, std::string_view strategy_id) {
  const CatalogStrategy* strategy = find_strategy(strategy_id);
  if (!strategy) {
    return std::unexpected(ShellError::settings(fmt::format("알 수 없는 전략: {}", strategy_id)));
  }
  auto dir = ensure_app_data_dir(state);
  if (!dir) return std::unexpected(dir.error());
  auto saved =
      update_settings(*dir, [&](ShellSettings& s) { s.strategy_id = std::string(strategy->id); });
  if (!saved) return std::unexpected(saved.error());

  auto slot = state.core->lock();
  if (!slot) return std::unexpected(slot.error());  // the new setting stays saved
  if (*slot) (*slot)->signal().set_strategy(std::string(strategy->id));
  return strategy_view(*strategy, true);
}

std::expected<std::optional<std::string>, ShellError> set_budget_cap(
    ShellState& state, const std::optional<std::string>& usdt) {
  std::optional<Decimal> cap;
  std::optional<std::string> cap_text;
  const std::string_view trimmed = usdt ? trim(*usdt) : std::string_view();
  if (!trimmed.empty()) {
    cap = Decimal::parse_plain(trimmed);
    if (!cap) return std::unexpected(ShellError::settings("운용 한도는 숫자(USDT)로 입력하세요"));
    if (cap->is_zero() || cap->is_negative()) {
      return std::unexpected(
          ShellError::settings("운용 한도는 0보다 커야 합니다 — 한도를 없애려면 비워 두세요"));
    }
    cap_text = decimal_text(*cap);
  }
  auto dir = ensure_app_data_dir(state);
  if (!dir) return std::unexpected(dir.error());
  auto saved = update_settings(*dir, [&](ShellSettings& s) { s.budget_cap_usdt = cap_text; });
  if (!saved) return std::unexpected(saved.error());

  store_budget_cap(*state.scheduler, cap_text);
  auto slot = state.core->lock();
  if (!slot) return std::unexpected(slot.error());  // file and scheduler state already changed
  if (*slot) (*slot)->broker().client.budget_cap = cap;
  return cap_text;
}

std::expected<bool, ShellError> set_auto_rebalance(ShellState& state, bool enabled) {
  auto dir = ensure_app_data_dir(state);
  if (!dir) return std::unexpected(dir.error());
  auto saved = update_settings(*dir, [&](ShellSettings& s) { s.auto_rebalance = enabled; });
  if (!saved) return std::unexpected(saved.error());  // the switch stays as it was
  state.scheduler->auto_rebalance.store(enabled);
  return enabled;
}

std::expected<bool, ShellError> set_autostart(ShellState& state, bool enabled) {
  auto fail = [](const std::string& text) { return std::unexpected(ShellError::autostart(text)); };
  if (!state.autostart) return fail("자동실행 기능 없음");
  auto changed = enabled ? state.autostart->enable() : state.autostart->disable();
  if (!changed) return fail(changed.error());
  auto present = state.autostart->is_enabled();
  if (!present) return fail(present.error());
  return *present;
}

}  // namespace morvik::shell
