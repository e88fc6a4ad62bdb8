#include "app/shell/lib/facility_host.h"

namespace morvik::shell {

namespace {

std::string text_arg(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

HostFacilities::HostFacilities(const AppContext& context,
                               std::shared_ptr<platform::AutostartEntry> autostart,
                               std::shared_ptr<platform::DesktopNotifications> notifications)
    : context_(context),
      autostart_(std::move(autostart)),
      notifications_(std::move(notifications)) {}

std::optional<CommandResult> HostFacilities::call(std::string_view facility,
                                                  std::string_view command,
                                                  const nlohmann::json& args) {
  using nlohmann::ordered_json;
  if (facility == "app") {
    if (command == "name") return ordered_json(context_.package.product_name);
    if (command == "version") return ordered_json(context_.package.version.text());
    if (command == "identifier") return ordered_json(context_.identifier);
    return std::nullopt;
  }
  if (facility == "autostart" && autostart_) {
    if (command == "enable" || command == "disable") {
      auto done = command == "enable" ? autostart_->enable() : autostart_->disable();
      if (!done) return CommandResult(std::unexpected(done.error()));
      return ordered_json(nullptr);
    }
    if (command == "is_enabled") {
      auto enabled = autostart_->is_enabled();
      if (!enabled) return CommandResult(std::unexpected(enabled.error()));
      return ordered_json(*enabled);
    }
    return std::nullopt;
  }
  if (facility == "notification" && notifications_) {
    if (command == "is_permission_granted") return ordered_json(true);
    if (command == "request_permission" || command == "permission_state")
      return ordered_json("granted");
    if (command == "notify" || command == "show") {
      auto shown = notifications_->show(text_arg(args, "title"), text_arg(args, "body"));
      if (!shown) return CommandResult(std::unexpected(shown.error()));
      return ordered_json(nullptr);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace morvik::shell
