#include "app/shell/desktop/desktop_app.h"

#include <cstdlib>
#include <thread>

#include "app/shell/desktop/frontend.h"
#include "app/shell/desktop/page_scripts.h"
#include "base/log.h"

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

void DesktopApp::exit(int exit_code) {
  if (exiting_.exchange(true)) return;
  if (desktop_)
    if (platform::DesktopWindow* window = desktop_->window(context_->window.label)) window->hide();
  ExitGate gate;
  {
    std::lock_guard lock(gate_mutex_);
    gate = exit_gate_;
  }
  std::thread([gate = std::move(gate), end = end_process_, exit_code] {
    const std::shared_ptr<void> held = gate ? gate() : nullptr;
    end(exit_code);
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
