#pragma once
// Assembly of the run engine from what is stored: the settings file, the signal-server tokens
// and the exchange key in the credential store, and the account's database. The engine is never
// saved as such; it is built afresh at start-up (init_core), by the commands that replace it and
// by the scheduler when a cycle left the slot empty (assemble_runner). Three kinds of result: an
// engine, none (not configured: a server URL, an access token or the key is missing, or the
// exchange account could not be confirmed), or an error.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/artifact.h"
#include "app/core/runner.h"
#include "app/shell/core_state.h"
#include "app/shell/shell_env.h"
#include "app/shell/shell_error.h"

namespace morvik::shell {

struct ShellState;

// A new engine, null when not configured, or the error, from the settings and the credential
// store of `env` and the account's database in `dir` (the application data directory). Blocks on
// one exchange request when the settings hold no verified account. Takes the settings lock only to
// record a confirmed account; never takes the runner slot (callers that replace the engine hold
// it).
std::expected<std::unique_ptr<core::RebalanceRunner>, ShellError> assemble_runner(
    const ShellEnv& env, const std::filesystem::path& dir);

// The set-up's assembly: resolves the application data directory of `env`, creating it when
// missing (failure: Init with the error text), and assembles the engine there with
// assemble_runner. Also the road of a broken engine's replacement.
std::expected<std::unique_ptr<core::RebalanceRunner>, ShellError> init_core(const ShellEnv& env);

// The artifact verification key of the deployment, decoded and checked as an Ed25519 point;
// Init "base 공개키 파싱 실패: {}" otherwise.
std::expected<core::Ed25519PublicKey, ShellError> server_verifying_key(
    const Deployment& deployment);

// A new engine assembled from the settings and the credential store (nothing while the
// application is not configured), to replace one whose cycle threw.
using EngineRebuilder =
    std::function<std::expected<std::unique_ptr<core::RebalanceRunner>, ShellError>()>;

// With the slot held: drops the engine (when a broken one is left) and puts one from `rebuild`
// in its place (without a rebuilder the slot stays empty). When that fails the slot stays empty,
// marked for the scheduler's next pass to try again, and the error's text is answered (the
// caller logs and notifies it).
std::optional<std::string> replace_broken_engine(CoreState::Guard& slot,
                                                 const EngineRebuilder& rebuild);
// The same with an engine newly assembled in the state's data directory; a failure is logged
// here.
std::optional<std::string> replace_broken_engine(ShellState& state, CoreState::Guard& slot);

}  // namespace morvik::shell
