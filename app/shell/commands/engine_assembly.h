#pragma once
// Building the run engine for the shell's state (the data directory, the credential store and
// the deployment), and putting a fresh one in place of an engine whose cycle threw.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/core/runner.h"
#include "app/shell/core_state.h"
#include "app/shell/scheduler.h"
#include "app/shell/shell_error.h"
#include "app/shell/shell_state.h"

namespace morvik::shell {

// A new engine from the saved settings and the credential store; nothing (null) while the
// application is not configured. Takes the settings lock, never the runner slot.
std::expected<std::unique_ptr<core::RebalanceRunner>, ShellError> assemble_engine(
    ShellState& state);

// With the slot held: drops the engine and puts a newly assembled one in its place. When that
// fails the slot stays empty, marked for the scheduler's next pass to try again, and the error's
// text is answered (logged here; the caller notifies it).
std::optional<std::string> replace_broken_engine(ShellState& state, CoreState::Guard& slot);

// What the scheduler thread works with, taken from the shell's state.
SchedulerDeps scheduler_deps(ShellState& state, std::shared_ptr<PeriodicUpdateCheck> update_check);

}  // namespace morvik::shell
