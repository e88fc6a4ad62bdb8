#pragma once
// The runner slot: one mutex around the optional run engine, owned by the shell for the life of
// the process. Every use of the engine happens with it held. A holder that leaves by an exception
// (a panic) poisons the slot: commands then fail with "코어 잠금 실패(상태 경합)", while the
// scheduler goes on using what the slot holds.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "app/core/runner.h"
#include "app/shell/shell_error.h"

namespace morvik::shell {

// What the holder of the slot uses the engine for, as the application state tells it: a
// rebalancing run, a query (the holdings, a strategy's curve), or anything else (a setting, a key,
// a sign-in, an update).
enum class SlotUse : uint8_t { Other, Run, Query };

class CoreState {
 public:
  // The held slot. Move-only; releases the mutex when it goes, and poisons the slot when it goes
  // while an exception unwinds past it.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = delete;
    ~Guard();

    // The engine, or null when the slot is empty.
    core::RebalanceRunner* get() const { return state_->runner_.get(); }
    core::RebalanceRunner* operator->() const { return get(); }
    core::RebalanceRunner& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }

    // Puts a new engine (or none) in the slot; the old one is dropped here, under the lock.
    void replace(std::unique_ptr<core::RebalanceRunner> runner);
    // Empties the slot and hands its engine over.
    std::unique_ptr<core::RebalanceRunner> take();

    // The engine was dropped after a cycle threw and no new one could be assembled: the slot is
    // empty although the application is configured, and the scheduler tries the assembly again
    // at its next pass. Putting an engine (or none) in the slot, or taking it, clears the mark.
    void mark_rebuild_pending();
    bool rebuild_pending() const { return state_->rebuild_pending_.load(); }

    // Says what this holder uses the engine for, until it lets the slot go (Other before).
    void mark_use(SlotUse use) { state_->use_.store(use); }

   private:
    friend class CoreState;
    Guard(CoreState& state, std::unique_lock<std::mutex> lock);

    CoreState* state_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_lock_;
  };

  CoreState() = default;
  explicit CoreState(std::unique_ptr<core::RebalanceRunner> runner)
      : holds_engine_(runner != nullptr), runner_(std::move(runner)) {}
  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;

  // Waits for the slot. Poisoned: LockPoisoned, and the mutex is released again.
  std::expected<Guard, ShellError> lock();
  // Does not wait: nothing when another thread holds the slot; LockPoisoned when poisoned.
  std::expected<std::optional<Guard>, ShellError> try_lock();
  // Waits for the slot and hands it over poisoned or not (the scheduler's use).
  Guard lock_ignoring_poison();

  bool poisoned() const { return poisoned_.load(); }
  // Whether the slot held an engine when it was last released, without taking it: while a
  // holder puts a new engine in (or takes one out), the slot still reads as it was.
  bool holds_engine() const { return holds_engine_.load(); }
  // Guard::rebuild_pending without taking the slot.
  bool rebuild_pending() const { return rebuild_pending_.load(); }
  // What the slot's holder said it uses the engine for (Other when it said nothing, or when the
  // slot is free), without taking the slot.
  SlotUse use() const { return use_.load(); }
  // How many threads are waiting for the slot right now (not counting its holder): lets a test
  // see that a pass or a command stands in line before it changes what that one will find.
  int waiting() const { return waiting_.load(); }
  // The program has begun to end: an automatic pass that gets the slot after this makes no run,
  // so the exit, which waits for the run under way, is not followed by another one.
  void begin_ending() { ending_.store(true); }
  bool ending() const { return ending_.load(); }

 private:
  std::unique_lock<std::mutex> wait_for_mutex();

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<int> waiting_{0};
  std::atomic<bool> rebuild_pending_{false};
  std::atomic<bool> ending_{false};
  std::atomic<bool> holds_engine_{false};
  std::atomic<SlotUse> use_{SlotUse::Other};
  std::unique_ptr<core::RebalanceRunner> runner_;
};

// The held runner slot, or LockPoisoned ("코어 잠금 실패(상태 경합)") with the lock released.
inline std::expected<CoreState::Guard, ShellError> lock_core(CoreState& state) {
  return state.lock();
}

}  // namespace morvik::shell
