#pragma once
// The doubles that every test world of the shell puts into its ShellState alike: a clock moved by
// hand, a recording browser, an in-memory start-up entry, a recording notifier, and the panics the
// state is told about. They outlive the world's state and its async runtime.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/scheduler/scheduler_shared.h"
#include "app/shell/shell_state.h"
#include "app/shell/testing/recording_notifier.h"
#include "platform/testing/fake_browser.h"
#include "platform/testing/manual_time.h"
#include "platform/testing/memory_autostart.h"

namespace morvik::shell::test {

class StateDoubles {
 public:
  platform::test::ManualTime time;
  std::shared_ptr<platform::test::FakeBrowser> browser =
      std::make_shared<platform::test::FakeBrowser>();
  std::shared_ptr<platform::test::MemoryAutostart> autostart =
      std::make_shared<platform::test::MemoryAutostart>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::vector<std::string> panics;

 protected:
  // Puts the doubles and `runtime` into `state`, with an empty runner slot, the automatic runs
  // off, and a login that gives up at once (no browser answers unless a test makes one follow).
  void wire(ShellState& state, std::shared_ptr<platform::AsyncRuntime> runtime) {
    state.env.clock = &time;
    state.browser = browser;
    state.autostart = autostart;
    state.runtime = std::move(runtime);
    state.core = std::make_shared<CoreState>();
    state.notifier = notifier;
    state.scheduler = std::make_shared<SchedulerShared>(false, std::nullopt);
    state.login_timeout = std::chrono::milliseconds(0);
    state.report_panic = [this](const std::string& what) { panics.push_back(what); };
  }
};

}  // namespace morvik::shell::test
