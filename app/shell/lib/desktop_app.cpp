#include "app/shell/lib/desktop_app.h"

#include <cstdlib>
#include <thread>

#include "app/shell/lib/frontend.h"
#include "app/shell/lib/page_scripts.h"
#include "base/log.h"
#include "platform/desktop_notifications.h"

namespace morvik::shell {

void end_process_now(int exit_code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::_Exit(exit_code);
}

DesktopApp::DesktopApp(std::shared_ptr<const AppContext> context, std::vector<std::string> args,
                       ProcessEnd end_process)
    : context_(std::move(context)),
      args_(std::move(args)),
      end_process_(end_process ? std::move(end_process) : ProcessEnd(end_process_now)) {}

bool DesktopApp::has_arg(std::string_view arg) const {
  for (const std::string& a : args_)
    if (a == arg) return true;
  return false;
}

void DesktopApp::set_exit_gate(ExitGate gate) {
  std::lock_guard lock(gate_mutex_);
  exit_gate_ = std::move(gate);
}

bool DesktopApp::exit_would_wait() {
  std::function<bool()> busy;
  {
    std::lock_guard lock(gate_mutex_);
    busy = exit_gate_.busy;
  }
  return busy && busy();
}

// The exit in progress: whether the gate is passed, until when the process waits for it, and what
// it holds once passed.
struct DesktopApp::ExitWait {
  std::mutex mutex;
  std::condition_variable changed;
  bool passed = false;
  bool released = false;  // the process end returned (a test's): the hold may go
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

void DesktopApp::exit(int exit_code, std::optional<std::chrono::milliseconds> limit) {
  std::shared_ptr<ExitWait> wait;
  ExitGate gate;
  {
    std::lock_guard lock(gate_mutex_);
    if (!exit_wait_) exit_wait_ = std::make_shared<ExitWait>();
    wait = exit_wait_;
    gate = exit_gate_;
  }
  if (limit) {
    std::lock_guard lock(wait->mutex);
    const auto until = std::chrono::steady_clock::now() + *limit;
    if (!wait->deadline || until < *wait->deadline) wait->deadline = until;
    wait->changed.notify_all();
  }
  if (exiting_.exchange(true)) return;

  auto log = logger("morvik_shell");
  if (gate.busy && gate.busy()) {
    log->info("{}", kExitWaitText);
    if (auto notifications = states_.get<platform::DesktopNotifications>()) {
      if (auto shown = notifications->show(context_->package.product_name, kExitWaitText); !shown)
        log->warn("알림 발송 실패: {}", shown.error());
    }
  }

  // The gate is passed on a thread of its own, so that a bounded wait can give up on it. What it
  // holds once passed (the runner slot) is let go on that same thread: a mutex is unlocked only
  // by the thread that locked it.
  std::thread([wait, pass = std::move(gate.pass)] {
    std::shared_ptr<void> held = pass ? pass() : nullptr;
    std::unique_lock lock(wait->mutex);
    wait->passed = true;
    wait->changed.notify_all();
    wait->changed.wait(lock, [&] { return wait->released; });
    lock.unlock();
    held.reset();
  }).detach();
  std::thread([wait, end = end_process_, exit_code, log] {
    std::unique_lock lock(wait->mutex);
    while (!wait->passed) {
      if (!wait->deadline) {
        wait->changed.wait(lock);
      } else if (std::chrono::steady_clock::now() >= *wait->deadline) {
        log->error("실행 중인 리밸런싱이 끝나기를 기다릴 수 있는 시간이 지나 그대로 종료");
        break;
      } else {
        wait->changed.wait_until(lock, *wait->deadline);
      }
    }
    lock.unlock();
    end(exit_code);
    // Only a test's process end returns; the gate's hold then goes, on the thread that took it.
    lock.lock();
    wait->released = true;
    wait->changed.notify_all();
  }).detach();
}

DesktopAppBuilder& DesktopAppBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
DesktopAppBuilder& DesktopAppBuilder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
DesktopAppBuilder& DesktopAppBuilder::on_end_session(EndSessionHandler handler) {
  end_session_ = std::move(handler);
  return *this;
}
DesktopAppBuilder& DesktopAppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
DesktopAppBuilder& DesktopAppBuilder::invoke_handler(PageCallHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

platform::DesktopSpec desktop_spec(const AppContext& context, bool allow_automation) {
  const FrontendTable* frontend = &context.frontend;
  return platform::DesktopSpec{
      .app_name = context.package.product_name,
      .app_identifier = std::string(APP_IDENTIFIER),
      .scheme = std::string(APP_SCHEME),
      .window = {.label = context.window.label,
                 .title = context.window.title,
                 .width = context.window.width,
                 .height = context.window.height,
                 .min_width = context.window.min_width,
                 .min_height = context.window.min_height,
                 .maximized = context.window.maximized,
                 .start_path = "/" + context.window.page,
                 .icon = context.default_window_icon},
      .serve = [frontend](std::string_view path) { return serve_frontend_file(*frontend, path); },
      .page_script =
          context.security.global_interface ? joined_page_script(context.page_scripts) : "",
      .allow_automation = allow_automation,
      .handlers = {},
  };
}

std::expected<std::unique_ptr<DesktopApp>, std::string> DesktopAppBuilder::build(
    std::shared_ptr<const AppContext> context, BuildOptions options) {
  auto app = std::make_unique<DesktopApp>(context, std::move(options.args),
                                          std::move(options.end_process));
  for (const Plugin& plugin : plugins_) plugin(*app);

  platform::DesktopSpec spec = desktop_spec(*context, options.allow_automation);
  DesktopApp* handle = app.get();
  spec.handlers.on_close_requested = [handle, handler = window_event_](std::string_view label) {
    return handler ? handler(*handle, label) : true;
  };
  spec.handlers.on_end_session = [handle, handler = end_session_] {
    return handler ? handler(*handle) : true;
  };
  spec.handlers.end_must_wait = [handle] { return handle->exit_would_wait(); };
  spec.handlers.on_page_call = [handle, handler = invoke_](
                                   platform::PageCall call,
                                   std::unique_ptr<platform::PageReply> reply) {
    if (handler) {
      handler(*handle, std::move(call), std::move(reply));
    } else {
      reply->reject("명령을 처리할 곳이 없음");
    }
  };
  spec.handlers.on_tray_menu = [handle](std::string_view id) {
    if (handle->on_tray_menu) handle->on_tray_menu(*handle, id);
  };
  spec.handlers.on_tray_icon = [handle](platform::TrayIconEvent event) {
    if (handle->on_tray_icon) handle->on_tray_icon(*handle, event);
  };
  if (!options.factory) return std::unexpected("데스크톱 프레임워크가 주어지지 않음");
  auto desktop = options.factory(std::move(spec));
  if (!desktop) return std::unexpected(desktop.error());
  app->attach(std::move(*desktop));

  if (setup_) {
    if (auto ok = setup_(*app); !ok) return std::unexpected("설정 훅 실패: " + ok.error());
  }
  return app;
}

}  // namespace morvik::shell
