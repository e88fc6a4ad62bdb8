#pragma once
// The run phase of the engine: where a run stands. Every change goes through one of five guards,
// which refuse any move the phase machine does not allow.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvik::core {

class RunPhase;

// A refused phase move: the phase at the time of the refusal and the phase asked for.
struct TransitionError;

// One byte; `Idle` between runs. Compares with its values (`phase == RunPhase::Idle`).
class RunPhase {
 public:
  enum Value : uint8_t { Idle, Poll, Execute, Verify, Done };

  constexpr RunPhase() = default;
  constexpr RunPhase(Value v) : value_(v) {}           // NOLINT: implicit on purpose
  constexpr operator Value() const { return value_; }  // NOLINT
  constexpr Value value() const { return value_; }

  // The guards: set the target and succeed, or leave the phase unchanged and refuse.
  std::expected<void, TransitionError> to_idle();     // from Poll, Execute, Verify, Done
  std::expected<void, TransitionError> to_poll();     // from Idle
  std::expected<void, TransitionError> to_execute();  // from Poll, Verify
  std::expected<void, TransitionError> to_verify();   // from Execute
  std::expected<void, TransitionError> to_done();     // from Verify

 private:
  std::expected<void, TransitionError> move(Value to, bool allowed);
  Value value_ = Idle;
};
static_assert(sizeof(RunPhase) == 1);

// "Idle", "Poll", "Execute", "Verify", "Done".
std::string_view phase_name(RunPhase p);
// The name in lower case, as the page shows it: "idle", "poll", ...
std::string_view phase_code(RunPhase p);

struct TransitionError {
  RunPhase from;
  RunPhase to;
  // "허용되지 않은 상태 전이: {from} → {to} (S1)"
  std::string text() const;
  friend bool operator==(const TransitionError&, const TransitionError&) = default;
};

}  // namespace morvik::core
