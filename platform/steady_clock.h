#pragma once
// The steady clock of base/steady_clock.h under the names the shell's scheduler uses.

#include "base/steady_clock.h"

namespace morvik::platform {

using SteadyTime = morvik::SteadyTime;
using SteadyClock = morvik::SteadyTimeClock;
using SystemSteadyClock = morvik::SystemSteadyTimeClock;
using morvik::whole_seconds_between;

}  // namespace morvik::platform
