#pragma once
// Assembly of the run engine from what is stored: the settings file, the signal-server tokens
// and the exchange key in the credential store, and the account's database. The engine is never
// saved as such; it is built afresh at start-up, by the commands that replace it and by the
// scheduler when a cycle left the slot empty. Three kinds of result: an engine, none (not
// configured: a server URL, an access token or the key is missing, or the exchange account could
// not be confirmed), or an error.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/artifact.h"
#include "app/core/runner.h"
#include "app/shell/core_state.h"
#include "app/shell/scheduler/scheduler.h"
#include "app/shell/settings.h"
#include "app/shell/shell_env.h"
#include "app/shell/shell_error.h"
#include "app/shell/shell_state.h"

namespace morvik::shell {

// The application data directory, created when missing. Init with the reason on failure.
std::expected<std::filesystem::path, ShellError> ensure_app_data_dir(const ShellEnv& env);

// Start-up: the data directory, the move of a plain-text token of an earlier installation into
// the credential store, then assemble_runner. Called once by the set-up hook.
std::expected<std::unique_ptr<core::RebalanceRunner>, ShellError> init_core(const ShellEnv& env);

// A new engine, null when not configured, or the error. Blocks on one exchange request when the
// settings hold no verified account. Takes the settings lock only to record a confirmed account;
// never takes the runner slot (callers that replace the engine hold it).
std::expected<std::unique_ptr<core::RebalanceRunner>, ShellError> assemble_runner(
    const ShellEnv& env, const std::filesystem::path& dir);

// The artifact verification key of the deployment, decoded and checked as an Ed25519 point;
// Init "base 공개키 파싱 실패: {}" otherwise.
std::expected<core::Ed25519PublicKey, ShellError> server_verifying_key(
    const Deployment& deployment);

// The first character, "***" and the last character (Unicode scalar values) of an id of 5 or more
// characters; "***" for a shorter one.
std::string mask_account_id(std::string_view account_id);

// The settings' strategy when it is one of the catalog ids byte for byte, else the default.
std::string effective_strategy_id(const ShellSettings& settings);

// Records a confirmed account: in its store (opened beside dir/"morvik.db" and closed again; Core
// with the core error's text on failure), then as okx_account of the settings under the settings
// lock.
std::expected<void, ShellError> persist_registered_account(const std::filesystem::path& dir,
                                                           const AccountMasked& account);

// A new engine from the saved settings and the credential store for the shell's state (its data
// directory, the credential store and the deployment); nothing (null) while the application is
// not configured. Takes the settings lock, never the runner slot.
std::expected<std::unique_ptr<core::RebalanceRunner>, ShellError> assemble_engine(
    ShellState& state);

// With the slot held: drops the engine and puts a newly assembled one in its place. When that
// fails the slot stays empty, marked for the scheduler's next pass to try again, and the error's
// text is answered (logged here; the caller notifies it).
std::optional<std::string> replace_broken_engine(ShellState& state, CoreState::Guard& slot);

// What the scheduler thread works with, taken from the shell's state; it assembles a new engine
// in dir (the application data directory) when the slot was left empty. The sleeper is the
// thread's own unless the caller sets another.
SchedulerDeps scheduler_deps(const ShellState& state, const std::filesystem::path& dir,
                             std::shared_ptr<PeriodicUpdateCheck> update_check);

}  // namespace morvik::shell
