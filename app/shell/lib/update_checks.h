#pragma once
// The two update checks: once at start-up on the async runtime, and from the scheduler thread at
// most every 12 hours. Both ask the self-update facility, install a found update at once and
// restart the program. An install never cuts a run in half: after the package has been
// downloaded and verified it waits for the runner slot and keeps it until the process restarts.
// The two checks never install at the same time (one update lock).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/shell/lib/desktop_app.h"
#include "app/shell/scheduler/scheduler.h"
#include "platform/async_runtime.h"
#include "platform/program_file.h"
#include "platform/update/self_update.h"

namespace morvik::shell {

class CoreState;

// The self-update facility as a shared state of the application: what updaters are built from,
// the update lock, and the restart.
struct UpdaterPlugin {
  platform::UpdaterConfig config;
  std::string current_version;
  std::shared_ptr<platform::ProgramFile> program;
  platform::UpdaterLimits limits;
  // Starts the installed program in place of this process; returns only when that fails, with
  // the reason. The program's own restart by default; tests record the call.
  std::function<std::string()> restart;
  // Held from the download to the restart: one install at a time.
  std::mutex update_lock;
  // Set while the installed program is being started in place of this process: that program
  // asks this copy for its window while this copy still holds the single-instance lock, and is
  // told that this copy is ending, so that it waits for the lock instead of ending.
  std::atomic<bool> restarting{false};

  // A new updater from the configuration, or the reason it cannot be built.
  std::expected<platform::Updater, std::string> updater() const;
};

// Whether `app`'s self-update facility is starting the installed program in its place.
bool restarting_after_update(DesktopApp& app);

// The facility of the running program: `program` is the program file, `args` the arguments it is
// restarted with.
std::shared_ptr<UpdaterPlugin> make_updater_plugin(const AppContext& context,
                                                   std::shared_ptr<platform::ProgramFile> program,
                                                   std::vector<std::string> args,
                                                   platform::UpdaterLimits limits = {});

// What the checks are given of the shell when set-up makes them: the runner slot that an install
// waits for, and the async runtime whose blocking pool the start-up check runs on. Either may be
// absent: an install then waits for nothing, the start-up check runs on the calling thread.
struct UpdateCheckDeps {
  std::shared_ptr<CoreState> core;
  std::shared_ptr<platform::AsyncRuntime> runtime;
};

// Sends an error report of `source` with `message` (in the background).
using UpdateReporter = std::function<void(std::string_view source, std::string_view message)>;

// The start-up check. Logs (target morvik_shell) "업데이트 확인 실패: {}" and reports the text with
// the source "updater" when the facility or the check fails; "업데이트 발견: {} → {}" when an
// update is found, which it then installs and restarts into. Other failures end it silently.
// With an async runtime it hands all of that to the runtime's blocking pool and returns at once;
// otherwise (or when that pool takes no task) it runs on the calling thread.
void check_update_at_startup(DesktopApp& app, const UpdateCheckDeps& deps,
                             const UpdateReporter& report);

// One periodic check (target morvik_shell::scheduler): "업데이트 확인 실패(주기 확인): {}" for a
// failed check, "업데이트 발견(주기 확인): {}" for a found update; no report; a facility that
// cannot be built ends it silently.
void periodic_update_check(DesktopApp& app, const UpdateCheckDeps& deps);

// The scheduler's update check for this application.
class AppPeriodicUpdateCheck final : public PeriodicUpdateCheck {
 public:
  AppPeriodicUpdateCheck(DesktopApp& app, UpdateCheckDeps deps)
      : app_(app), deps_(std::move(deps)) {}
  void run() override { periodic_update_check(app_, deps_); }

 private:
  DesktopApp& app_;
  UpdateCheckDeps deps_;
};

}  // namespace morvik::shell
