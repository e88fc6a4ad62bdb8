// get_strategies, set_strategy, set_budget_cap, set_auto_rebalance and set_autostart: each
// change is written to settings.json first (one read-modify-write under the settings lock) and
// handed to the running state afterwards, so the file is never behind it.
#include <fmt/format.h>

#include "app/core/signal_client.h"
#include "app/shell/commands/commands.h"
#include "app/shell/data_dir.h"
#include "app/shell/scheduler/scheduler_shared.h"
#include "app/shell/settings.h"
#include "app/shell/strategy_catalog.h"
#include "app/shell/token_storage.h"
#include "base/utf8.h"
#include "brokers/okx/budget_cap.h"

namespace morvik::shell {

using brokers::okx::BudgetCap;

std::expected<std::vector<Strategy>, ShellError> get_strategies(ShellState& state) {
  auto dir = ensure_app_data_dir(state.env);
  if (!dir) return std::unexpected(dir.error());
  auto settings = load_settings(*dir);
  if (!settings) return std::unexpected(settings.error());
  // A missing file counts as no strategy saved.
  const std::string active =
      *settings ? effective_strategy_id(**settings) : std::string(kDefaultStrategy);
  std::vector<Strategy> out;
  for (const auto& s : kStrategyCatalog) out.push_back(strategy_view(s, s.id == active));
  return out;
}

std::expected<Strategy, ShellError> set_strategy(ShellState& state, std::string_view strategy_id) {
  const CatalogStrategy* strategy = find_strategy(strategy_id);
  if (!strategy) {
    return std::unexpected(
        ShellError::settings(fmt::format("알 수 없는 전략: {}", utf8_excerpt(strategy_id))));
  }
  auto dir = ensure_app_data_dir(state.env);
  if (!dir) return std::unexpected(dir.error());
  auto saved =
      update_settings(*dir, [&](ShellSettings& s) { s.strategy_id = std::string(strategy->id); });
  if (!saved) return std::unexpected(saved.error());

  auto slot = state.core->lock();
  if (!slot) return std::unexpected(slot.error());  // the new setting stays saved
  if (*slot) (*slot)->signal().set_strategy(std::string(strategy->id));
  return strategy_view(*strategy, true);
}

std::expected<std::optional<BacktestCurve>, ShellError> get_backtest_curve(
    ShellState& state, std::string_view strategy_id) {
  using Curve = std::optional<BacktestCurve>;
  if (!is_catalog_strategy(strategy_id)) {
    return std::unexpected(ShellError::core("unknown strategy id"));
  }
  auto dir = ensure_app_data_dir(state.env);
  if (!dir) return std::unexpected(dir.error());

  // One holder of the signal-server tokens at a time: a refresh rotates the refresh token, so a
  // second client refreshing beside the engine's would leave the engine with a refused one. The
  // slot is held for the request (waiting for a run, a poisoned slot still used); the engine's
  // own client serves it, and only with no engine is a client of the curve's own built.
  CoreState::Guard slot = state.core->lock_ignoring_poison();
  slot.mark_use(SlotUse::Query);
  std::optional<core::SignalClient> own;
  core::SignalClient* client = nullptr;
  if (slot) {
    client = &slot->signal();
  } else {
    auto loaded = load_signal_client(state.env, *dir);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(ShellError::unconfigured(std::string(kUnconfiguredCurve)));
    own = std::move(*loaded);
    client = &*own;
  }
  auto curve = client->fetch_backtest_curve(strategy_id);
  if (!curve) return std::unexpected(ShellError::core(curve.error().text()));
  if (!*curve) return Curve();
  return Curve(backtest_curve_from(**curve));
}

std::expected<std::optional<std::string>, ShellError> set_budget_cap(
    ShellState& state, const std::optional<std::string>& usdt) {
  // No text, or only white space, removes the cap.
  std::optional<BudgetCap> cap;
  std::optional<std::string> cap_text;
  if (usdt && !trim(*usdt).empty()) {
    auto parsed = BudgetCap::parse(*usdt);
    if (!parsed) return std::unexpected(ShellError::settings(parsed.error().text()));
    cap = *parsed;
    cap_text = cap->text();
  }
  auto dir = ensure_app_data_dir(state.env);
  if (!dir) return std::unexpected(dir.error());
  auto saved = update_settings(*dir, [&](ShellSettings& s) { s.budget_cap_usdt = cap_text; });
  if (!saved) return std::unexpected(saved.error());

  store_budget_cap(*state.scheduler, cap_text);
  auto slot = state.core->lock();
  if (!slot) return std::unexpected(slot.error());  // file and scheduler state already changed
  if (*slot) (*slot)->set_budget_cap(cap);
  return cap_text;
}

std::expected<bool, ShellError> set_auto_rebalance(ShellState& state, bool enabled) {
  auto dir = ensure_app_data_dir(state.env);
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
