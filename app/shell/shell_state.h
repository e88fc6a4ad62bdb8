#pragma once
// Everything the IPC commands reach by name, in one value that the set-up builds and the page
// host hands to `invoke_handler`: the runner slot (`core`), the notifier, the scheduler
// state, the reporter, the desktop facilities the bodies use, and the deployment values. Tests
// build one of their own with doubles and loopback addresses. It lives as long as the process:
// the scheduler thread keeps a reference.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/core_state.h"
#include "app/shell/notifier.h"
#include "app/shell/run_report.h"
#include "app/shell/shell_env.h"
#include "base/time.h"
#include "platform/async_runtime.h"
#include "platform/autostart.h"
#include "platform/browser_opener.h"

namespace morvik::shell {

struct SchedulerShared;
class Telemetry;

// How long the browser login waits for the redirect.
inline constexpr std::chrono::milliseconds kLoginTimeout{180000};

struct ShellState {
  // The deployment (exchange, built-in signal server, maker's site, artifact key), the credential
  // store, the data directory's name and the clock and sleeper of the exchange client.
  ShellEnv env;

  // --- the desktop's facilities ---
  std::shared_ptr<platform::BrowserOpener> browser;
  std::shared_ptr<platform::AutostartEntry> autostart;
  std::shared_ptr<platform::AsyncRuntime> runtime;

  // --- managed states ---
  std::shared_ptr<CoreState> core;  // the runner slot
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<SchedulerShared> scheduler;
  std::shared_ptr<Telemetry> reporter;

  // --- behaviour the program fixes and tests shorten or observe ---
  std::chrono::milliseconds login_timeout = kLoginTimeout;
  // Told about a command or a run that ended with an exception; reports it as a panic.
  PanicReporter report_panic;
};

}  // namespace morvik::shell
