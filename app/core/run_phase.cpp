/*
 * Keeps a run's phase changes legal: each guard judges the current phase and passes its verdict to
 * one shared setter, which writes the target or returns both phases as an error.
 */
#include "app/core/run_phase.h"

#include <fmt/format.h>

namespace morvik::core {

std::expected<void, TransitionError> RunPhase::move(Value to, bool allowed) {
  // Returning before the write leaves the phase untouched, so the error's first field still holds
  // the phase that refused.
  if (!allowed) return std::unexpected(TransitionError{*this, RunPhase(to)});
  value_ = to;
  return {};
}

// Idle to Idle is refused too, so clean-up code has to test the phase before calling this.
std::expected<void, TransitionError> RunPhase::to_idle() { return move(Idle, value_ != Idle); }

std::expected<void, TransitionError> RunPhase::to_poll() { return move(Poll, value_ == Idle); }

std::expected<void, TransitionError> RunPhase::to_execute() {
  return move(Execute, value_ == Poll || value_ == Verify);
}

std::expected<void, TransitionError> RunPhase::to_verify() {
  return move(Verify, value_ == Execute);
}

std::expected<void, TransitionError> RunPhase::to_done() { return move(Done, value_ == Verify); }

std::string_view phase_name(RunPhase p) {
  switch (p.value()) {
    case RunPhase::Idle:
      return "Idle";
    case RunPhase::Poll:
      return "Poll";
    case RunPhase::Execute:
      return "Execute";
    case RunPhase::Verify:
      return "Verify";
    case RunPhase::Done:
      return "Done";
  }
  // Reached only if the value is none of the five enumerators.
  return "Idle";
}

std::string_view phase_code(RunPhase p) {
  switch (p.value()) {
    case RunPhase::Idle:
      return "idle";
    case RunPhase::Poll:
      return "poll";
    case RunPhase::Execute:
      return "execute";
    case RunPhase::Verify:
      return "verify";
    case RunPhase::Done:
      return "done";
  }
  return "idle";
}

std::string TransitionError::text() const {
  return fmt::format("허용되지 않은 상태 전이: {} \u2192 {} (S1)", phase_name(from),
                     phase_name(to));
}

}  // namespace morvik::core
