// get_portfolio, get_positions, discard_api_key, open_okx_guide and report_client_error.
#include <fmt/format.h>

#include "app/shell/commands/commands.h"
#include "app/shell/telemetry/telemetry.h"

namespace morvik::shell {

namespace {

// Serves both portfolio commands. The lock waits for a run in progress and stays held through the
// query, so the engine cannot be replaced under it.
std::expected<Portfolio, ShellError> query(ShellState& state) {
  auto slot = state.core->lock();
  if (!slot) return std::unexpected(slot.error());
  if (!*slot) return std::unexpected(ShellError::unconfigured(std::string(kUnconfiguredRun)));
  // Marked only once an engine is known to be there; while the slot is held, get_app_state reports
  // this use as "querying".
  slot->mark_use(SlotUse::Query);
  auto snapshot = (*slot)->query_portfolio();
  if (!snapshot) return std::unexpected(shell_error_from_core(snapshot.error()));
  return Portfolio{positions_to_views(snapshot->positions),
                   snapshot->total_equity.amount.to_string(), snapshot->total_equity.currency};
}

// "{maker's site}/guide/okx": the exchange-setup guide page.
std::string okx_guide_url(const ShellState& state) {
  // A view is trimmed, so the stored setting is unchanged; a site ending in two slashes still
  // gives one slash before "guide".
  std::string_view site = state.env.deployment.maker_site_url;
  while (site.ends_with('/')) site.remove_suffix(1);
  return fmt::format("{}/guide/okx", site);
}

}  // namespace

std::expected<Portfolio, ShellError> get_portfolio(ShellState& state) { return query(state); }

// Makes the same full query as get_portfolio and drops the total.
std::expected<std::vector<Position>, ShellError> get_positions(ShellState& state) {
  auto portfolio = query(state);
  if (!portfolio) return std::unexpected(portfolio.error());
  return std::move(portfolio->positions);
}

std::expected<void, ShellError> discard_api_key(ShellState& state) {
  // The key goes first, without the slot, so the deletion never waits for a run.
  auto entry = state.env.credentials->open(kCredentialService, kApiKeyEntry);
  if (!entry) {
    return std::unexpected(
        ShellError::key(fmt::format("키체인 진입 실패: {}", entry.error().text())));
  }
  // A failed removal returns here, before the engine is touched, so the stored key and the running
  // engine stay as they were.
  if (auto removed = (*entry)->remove(); !removed) {
    return std::unexpected(
        ShellError::key(fmt::format("키체인 삭제 실패: {}", removed.error().text())));
  }
  // This may wait for a run, which finishes with the engine it has. If the lock fails, the caller
  // gets an error although the key is already deleted.
  auto slot = state.core->lock();
  if (!slot) return std::unexpected(slot.error());
  slot->replace(nullptr);  // the broker's credentials are wiped as the engine goes
  return {};
}

std::optional<std::string> report_client_error(ShellState& state, std::string_view source,
                                               std::string_view message) {
  // Without a reporter the report is dropped and the caller gets no text back.
  if (!state.reporter) return std::nullopt;
  return state.reporter->report_in_background(source, message);
}

std::expected<void, ShellError> open_okx_guide(ShellState& state) {
  return open_in_browser(state, okx_guide_url(state));
}

}  // namespace morvik::shell
