#pragma once
// Starting a helper program without waiting for it: argv only (no shell), standard descriptors on
// /dev/null, no other descriptor inherited, and the child reaped by a detached thread when it
// ends. Linux only; used by the browser opener.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace morvik::platform {

// Starts args[0] (looked up on PATH) with the arguments; the child's pid, or the system's text.
// `on_exit`, when given, receives the wait status on the reaping thread once the child is reaped.
std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& args,
                                                 const std::function<void(int)>& on_exit = {});

}  // namespace morvik::platform
