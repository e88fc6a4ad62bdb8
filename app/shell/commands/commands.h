#pragma once
// The bodies of the IPC commands, typed: each takes the shell's state and its arguments already
// read, and answers its record or a ShellError. The dispatcher
// (app/shell/commands/invoke_handler.h) reads the arguments, calls these and writes the replies.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/run_outcome.h"
#include "app/shell/commands/ipc_records.h"
#include "app/shell/shell_error.h"
#include "app/shell/shell_state.h"
#include "app/shell/strategy_catalog.h"
#include "brokers/okx/readback.h"

namespace morvik::shell {

// --- shared helpers ---

// Starts the user's browser on an http or https URL; any other URL is refused before anything
// starts. Failure: Settings "브라우저 열기 실패: {}".
std::expected<void, ShellError> open_in_browser(const ShellState& state, std::string_view url);

// The reply record of a catalog strategy (app/shell/strategy_catalog.h).
Strategy strategy_view(const CatalogStrategy& s, bool active);

// One Position per broker row, same order.
std::vector<Position> positions_to_views(const std::vector<brokers::okx::BrokerPosition>& rows);

// --- run commands ---
std::expected<RunOutcome, ShellError> run_now(ShellState& state, bool reset);
std::expected<AppState, ShellError> get_app_state(ShellState& state);
// The state the application is in while another holder has the runner slot: "running" for a
// rebalancing run, "querying" for a query (the holdings, a curve), "busy" for anything else.
std::string_view held_state_code(SlotUse use);

// --- portfolio, key and browser commands ---
std::expected<Portfolio, ShellError> get_portfolio(ShellState& state);
std::expected<std::vector<Position>, ShellError> get_positions(ShellState& state);
std::expected<void, ShellError> discard_api_key(ShellState& state);
std::expected<void, ShellError> open_okx_guide(ShellState& state);
std::optional<std::string> report_client_error(ShellState& state, std::string_view source,
                                               std::string_view message);

// --- strategy, budget and automation commands ---
std::expected<std::vector<Strategy>, ShellError> get_strategies(ShellState& state);
std::expected<Strategy, ShellError> set_strategy(ShellState& state, std::string_view strategy_id);
std::expected<std::optional<BacktestCurve>, ShellError> get_backtest_curve(
    ShellState& state, std::string_view strategy_id);
std::expected<std::optional<std::string>, ShellError> set_budget_cap(
    ShellState& state, const std::optional<std::string>& usdt);
std::expected<bool, ShellError> set_auto_rebalance(ShellState& state, bool enabled);
std::expected<bool, ShellError> set_autostart(ShellState& state, bool enabled);

// --- sign-in and key commands ---
std::expected<ServerConfigView, ShellError> begin_oauth(ShellState& state);
std::expected<ServerConfigView, ShellError> set_subscription(ShellState& state,
                                                             std::string_view server_url,
                                                             std::string_view token);
std::expected<RegisteredAccount, ShellError> register_api_key(ShellState& state,
                                                              std::string api_key,
                                                              std::string secret,
                                                              std::string passphrase);

// --- asynchronous commands (run on the async runtime) ---
std::expected<std::string, ShellError> submit_feedback(ShellState& state, std::string_view category,
                                                       std::string_view message,
                                                       const std::optional<std::string>& contact);
std::expected<PublicIp, ShellError> get_public_ip(ShellState& state);

}  // namespace morvik::shell
