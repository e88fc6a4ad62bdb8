#pragma once
// The facility commands this host carries out for the page: the application's name, version and
// identifier, the three autostart commands, and of the notification facility the permission
// questions (always granted) and showing one notification. Every other facility command that the
// access table admits answers "not provided".

#include <memory>

#include "app/shell/lib/app_context.h"
#include "app/shell/lib/page_bridge.h"
#include "platform/autostart.h"
#include "platform/desktop_notifications.h"

namespace morvik::shell {

class HostFacilities final : public FacilityCommands {
 public:
  // Either facility may be null (its plugin is not registered): its commands are not provided.
  HostFacilities(const AppContext& context, std::shared_ptr<platform::AutostartEntry> autostart,
                 std::shared_ptr<platform::DesktopNotifications> notifications);

  std::optional<CommandResult> call(std::string_view facility, std::string_view command,
                                    const nlohmann::json& args) override;

 private:
  const AppContext& context_;
  std::shared_ptr<platform::AutostartEntry> autostart_;
  std::shared_ptr<platform::DesktopNotifications> notifications_;
};

}  // namespace morvik::shell
