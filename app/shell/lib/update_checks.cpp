#include "app/shell/lib/update_checks.h"

#include <optional>

#include "app/shell/core_state.h"
#include "base/log.h"

namespace morvik::shell {

namespace {

// Downloads and verifies the package under the update lock, waits for the runner slot, installs
// and restarts. Returns on any failure, which is logged (target `log_target`) with the reason the
// update is not installed; after a successful install only when the restart failed, which is
// logged, and the slot is given back.
void install_and_restart(UpdaterPlugin& plugin, const UpdateCheckDeps& deps,
                         const platform::Updater& updater, const platform::AvailableUpdate& update,
                         const char* log_target) {
  const auto not_installed = [&](const std::string& why) {
    logger(log_target)->warn("업데이트 {} 설치 안 함: {}", update.version, why);
  };
  std::lock_guard one_install(plugin.update_lock);
  auto package = updater.download(update);
  if (!package) return not_installed(package.error());
  std::optional<CoreState::Guard> runner_slot;
  if (deps.core) runner_slot.emplace(deps.core->lock_ignoring_poison());
  if (auto installed = updater.install(*package); !installed)
    return not_installed(installed.error());
  plugin.restarting.store(true);
  const std::string failed = plugin.restart ? plugin.restart() : "재시작 기능이 없음";
  plugin.restarting.store(false);
  logger("morvik_shell")->error("업데이트 설치 후 재시작 실패: {}", failed);
}

}  // namespace

bool restarting_after_update(DesktopApp& app) {
  const auto plugin = app.states().get<UpdaterPlugin>();
  return plugin && plugin->restarting.load();
}

std::expected<platform::Updater, std::string> UpdaterPlugin::updater() const {
  return platform::Updater::create(config, current_version, program, limits);
}

std::shared_ptr<UpdaterPlugin> make_updater_plugin(const AppContext& context,
                                                   std::shared_ptr<platform::ProgramFile> program,
                                                   std::vector<std::string> args,
                                                   platform::UpdaterLimits limits) {
  auto plugin = std::make_shared<UpdaterPlugin>();
  plugin->config = context.updater;
  plugin->current_version = context.package.version.text();
  plugin->program = program;
  plugin->limits = limits;
  plugin->restart = [program, args = std::move(args)]() -> std::string {
    if (!program) return "프로그램 파일을 알 수 없음";
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    return program->restart(args);
  };
  return plugin;
}

namespace {

void startup_check(DesktopApp& app, const UpdateCheckDeps& deps, const UpdateReporter& report) {
  const auto failed = [&](const std::string& text) {
    logger("morvik_shell")->warn("업데이트 확인 실패: {}", text);
    if (report) report("updater", text);
  };
  auto plugin = app.states().get<UpdaterPlugin>();
  if (!plugin) return failed("업데이트 기능이 등록되지 않음");
  auto updater = plugin->updater();
  if (!updater) return failed(updater.error());
  auto found = updater->check();
  if (!found) return failed(found.error());
  if (!*found) return;
  logger("morvik_shell")
      ->info("업데이트 발견: {} → {}", (*found)->current_version, (*found)->version);
  install_and_restart(*plugin, deps, *updater, **found, "morvik_shell");
}

}  // namespace

void check_update_at_startup(DesktopApp& app, const UpdateCheckDeps& deps,
                             const UpdateReporter& report) {
  // The check waits for the network and, before installing, for a run in progress: blocking work,
  // handed to the runtime's blocking pool so that it never holds a worker.
  if (deps.runtime) {
    DesktopApp* handle = &app;
    if (deps.runtime->spawn_blocking(
            [handle, deps, report] { startup_check(*handle, deps, report); }))
      return;
  }
  startup_check(app, deps, report);
}

void periodic_update_check(DesktopApp& app, const UpdateCheckDeps& deps) {
  auto plugin = app.states().get<UpdaterPlugin>();
  if (!plugin) return;
  auto updater = plugin->updater();
  if (!updater) return;
  auto found = updater->check();
  if (!found) {
    logger("morvik_shell::scheduler")->warn("업데이트 확인 실패(주기 확인): {}", found.error());
    return;
  }
  if (!*found) return;
  logger("morvik_shell::scheduler")->info("업데이트 발견(주기 확인): {}", (*found)->version);
  install_and_restart(*plugin, deps, *updater, **found, "morvik_shell::scheduler");
}

}  // namespace morvik::shell
