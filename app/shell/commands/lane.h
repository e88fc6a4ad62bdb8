#pragma once
// The lane of a command of the page: where it is answered. The one column of the command table
// (app/shell/commands/invoke_handler.cpp) that the page bridge routes by.

#include <cstdint>

namespace morvik::shell {

enum class Lane : std::uint8_t {
  // On the main loop as the call arrives, outside the command thread's order: only a command
  // that never waits (the page's state poll, its error reports).
  AtOnce,
  // Queued on the command thread: one at a time, in arrival order (the name outside the table
  // too, whose refusal then comes in order with the others).
  Queued,
  // The async runtime, beside the others: the commands that wait for the network only.
  Async,
};

}  // namespace morvik::shell
