#include "app/shell/core_state.h"

#include <exception>

namespace morvik::shell {

CoreState::Guard::Guard(CoreState& state, std::unique_lock<std::mutex> lock)
    : state_(&state), lock_(std::move(lock)), unwinding_at_lock_(std::uncaught_exceptions()) {}

CoreState::Guard::~Guard() {
  if (!lock_.owns_lock()) return;
  state_->use_.store(SlotUse::Other);
  state_->holds_engine_.store(state_->runner_ != nullptr);
  if (std::uncaught_exceptions() > unwinding_at_lock_) state_->poisoned_.store(true);
}

void CoreState::Guard::replace(std::unique_ptr<core::RebalanceRunner> runner) {
  state_->runner_ = std::move(runner);
  state_->rebuild_pending_.store(false);
}

std::unique_ptr<core::RebalanceRunner> CoreState::Guard::take() {
  state_->rebuild_pending_.store(false);
  return std::move(state_->runner_);
}

void CoreState::Guard::mark_rebuild_pending() { state_->rebuild_pending_.store(true); }

std::unique_lock<std::mutex> CoreState::wait_for_mutex() {
  ++waiting_;
  std::unique_lock lock(mutex_);
  --waiting_;
  return lock;
}

std::expected<CoreState::Guard, ShellError> CoreState::lock() {
  std::unique_lock lock = wait_for_mutex();
  if (poisoned_.load()) return std::unexpected(ShellError::lock_poisoned());
  return Guard(*this, std::move(lock));
}

std::expected<std::optional<CoreState::Guard>, ShellError> CoreState::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::optional<Guard>();
  if (poisoned_.load()) return std::unexpected(ShellError::lock_poisoned());
  return std::optional<Guard>(Guard(*this, std::move(lock)));
}

CoreState::Guard CoreState::lock_ignoring_poison() { return Guard(*this, wait_for_mutex()); }

}  // namespace morvik::shell
