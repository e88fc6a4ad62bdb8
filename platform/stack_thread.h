#pragma once
// A thread with a stack of a given size, started and waited for at once: for work that needs more
// stack than a default thread has.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace morvik::platform {

// Runs `body` on a new thread whose stack is `stack_bytes` long and waits for it to end. Fails,
// with the system's text, only when the thread cannot be started.
std::expected<void, std::string> run_on_thread_with_stack(size_t stack_bytes,
                                                          std::function<void()> body);

}  // namespace morvik::platform
