/*
 * Builds the run engine from the shell's environment and data directory, for the scheduler's
 * rebuild callback and for swapping the engine in a slot the caller holds.
 */
#include "app/shell/commands/engine_assembly.h"

#include "app/shell/assembly.h"
#include "base/log.h"

namespace morvik::shell {

std::expected<std::unique_ptr<core::RebalanceRunner>, ShellError> assemble_engine(
    ShellState& state) {
  auto dir = ensure_app_data_dir(state.env);
  if (!dir) return std::unexpected(dir.error());
  return assemble_runner(state.env, *dir);
}

std::optional<std::string> replace_broken_engine(ShellState& state, CoreState::Guard& slot) {
  // Emptied first, so the early return below cannot leave the old engine in place.
  slot.replace(nullptr);
  auto rebuilt = assemble_engine(state);
  if (!rebuilt) {
    const std::string text = rebuilt.error().text();
    logger("morvik_shell")->error("실행 엔진 재구성 실패: {}", text);
    slot.mark_rebuild_pending();
    return text;
  }
  // Success may carry null (not configured); nullopt is still answered.
  slot.replace(std::move(*rebuilt));
  return std::nullopt;
}

SchedulerDeps scheduler_deps(ShellState& state, std::shared_ptr<PeriodicUpdateCheck> update_check) {
  // The rebuild callback keeps a reference to `state`, which must outlive it.
  return SchedulerDeps{
      .shared = state.scheduler,
      .core = state.core,
      .notifier = state.notifier,
      .update_check = std::move(update_check),
      .report_panic = state.report_panic,
      .rebuild_engine = [&state] { return assemble_engine(state); },
      .clock = state.env.clock,
  };
}

}  // namespace morvik::shell
