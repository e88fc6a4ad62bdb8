#include "app/shell/lib/access_table.h"

#include <algorithm>

namespace morvik::shell {

namespace {

using Names = std::vector<std::string>;

Names join(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

FacilityCatalogue all_default(std::string name, bool core, Names commands) {
  return FacilityCatalogue{std::move(name), core, commands, commands};
}

FacilityCatalogue with_default(std::string name, bool core, Names defaults, const Names& others) {
  Names commands = join(defaults, others);
  return FacilityCatalogue{std::move(name), core, std::move(commands), std::move(defaults)};
}

std::vector<FacilityCatalogue> build_catalogues() {
  std::vector<FacilityCatalogue> out;
  out.push_back(
      with_default("app", true,
                   {"version", "name", "framework_version", "identifier", "bundle_type",
                    "supports_multiple_windows", "register_listener", "remove_listener"},
                   {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                    "remove_data_store", "set_app_theme", "set_dock_visibility"}));
  out.push_back(all_default("event", true, {"listen", "unlisten", "emit", "emit_to"}));
  out.push_back(all_default("image", true, {"new", "from_bytes", "from_path", "rgba", "size"}));
  out.push_back(all_default("menu", true,
                            {"new",
                             "append",
                             "prepend",
                             "insert",
                             "remove",
                             "remove_at",
                             "items",
                             "get",
                             "popup",
                             "create_default",
                             "set_as_app_menu",
                             "set_as_window_menu",
                             "text",
                             "set_text",
                             "is_enabled",
                             "set_enabled",
                             "set_accelerator",
                             "set_as_windows_menu_for_nsapp",
                             "set_as_help_menu_for_nsapp",
                             "is_checked",
                             "set_checked",
                             "set_icon"}));
  out.push_back(all_default("path", true,
                            {"resolve_directory", "resolve", "normalize", "join", "dirname",
                             "extname", "basename", "is_absolute"}));
  out.push_back(all_default("resources", true, {"close"}));
  out.push_back(
      all_default("tray", true,
                  {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_with_as_template",
                   "set_menu", "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
                   "set_icon_as_template", "set_show_menu_on_left_click"}));
  out.push_back(with_default(
      "webview", true,
      {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
      {"create_webview", "create_webview_window", "webview_close", "webview_show", "webview_hide",
       "set_webview_position", "set_webview_size", "set_webview_auto_resize", "reparent",
       "set_webview_zoom", "set_webview_focus", "set_webview_background_color", "print",
       "clear_all_browsing_data"}));
  out.push_back(with_default("window", true,
                             {"get_all_windows",
                              "scale_factor",
                              "inner_position",
                              "outer_position",
                              "inner_size",
                              "outer_size",
                              "is_fullscreen",
                              "is_minimized",
                              "is_maximized",
                              "is_focused",
                              "is_decorated",
                              "is_resizable",
                              "is_maximizable",
                              "is_minimizable",
                              "is_closable",
                              "is_visible",
                              "is_enabled",
                              "is_always_on_top",
                              "title",
                              "current_monitor",
                              "primary_monitor",
                              "monitor_from_point",
                              "available_monitors",
                              "cursor_position",
                              "theme",
                              "activity_name",
                              "scene_identifier",
                              "internal_toggle_maximize"},
                             {"create",
                              "center",
                              "request_user_attention",
                              "set_enabled",
                              "set_resizable",
                              "set_maximizable",
                              "set_minimizable",
                              "set_closable",
                              "set_title",
                              "maximize",
                              "unmaximize",
                              "minimize",
                              "unminimize",
                              "show",
                              "hide",
                              "close",
                              "destroy",
                              "set_decorations",
                              "set_shadow",
                              "set_effects",
                              "set_always_on_top",
                              "set_always_on_bottom",
                              "set_visible_on_all_workspaces",
                              "set_content_protected",
                              "set_size",
                              "set_min_size",
                              "set_max_size",
                              "set_size_constraints",
                              "set_position",
                              "set_fullscreen",
                              "set_simple_fullscreen",
                              "set_focus",
                              "set_focusable",
                              "set_icon",
                              "set_skip_taskbar",
                              "set_cursor_grab",
                              "set_cursor_visible",
                              "set_cursor_icon",
                              "set_cursor_position",
                              "set_ignore_cursor_events",
                              "start_dragging",
                              "start_resize_dragging",
                              "set_progress_bar",
                              "set_badge_count",
                              "set_overlay_icon",
                              "set_badge_label",
                              "set_title_bar_style",
                              "set_theme",
                              "set_background_color",
                              "toggle_maximize"}));
  out.push_back(all_default("autostart", false, {"enable", "disable", "is_enabled"}));
  out.push_back(
      all_default("notification", false,
                  {"is_permission_granted", "request_permission", "check_permissions",
                   "permission_state", "notify", "show", "batch", "cancel", "get_pending",
                   "get_active", "remove_active", "register_action_types", "register_listener",
                   "list_channels", "create_channel", "delete_channel"}));
  out.push_back(
      all_default("updater", false, {"check", "download", "install", "download_and_install"}));
  return out;
}

const FacilityCatalogue* catalogue(std::string_view name) {
  for (const FacilityCatalogue& f : facility_catalogues())
    if (f.name == name) return &f;
  return nullptr;
}

// The default sets a permission-set identifier stands for.
std::vector<const FacilityCatalogue*> expand_set(std::string_view identifier) {
  std::vector<const FacilityCatalogue*> out;
  if (identifier == "core:default") {
    for (const FacilityCatalogue& f : facility_catalogues())
      if (f.core) out.push_back(&f);
    return out;
  }
  const size_t colon = identifier.find(':');
  if (colon == std::string_view::npos || identifier.substr(colon + 1) != "default") return out;
  if (const FacilityCatalogue* f = catalogue(identifier.substr(0, colon))) out.push_back(f);
  return out;
}

}  // namespace

const std::vector<FacilityCatalogue>& facility_catalogues() {
  static const std::vector<FacilityCatalogue> catalogues = build_catalogues();
  return catalogues;
}

std::vector<Permission> catalogue_permissions(const FacilityCatalogue& facility) {
  std::vector<Permission> out;
  for (const std::string& command : facility.commands) {
    out.push_back({facility.name, "allow-" + command, command, true});
    out.push_back({facility.name, "deny-" + command, command, false});
  }
  return out;
}

Grant main_window_grant() {
  return Grant{.identifier = "main-window",
               .windows = {"main"},
               .permission_sets = {"core:default", "autostart:default", "notification:default"}};
}

AccessTable AccessTable::expand(const Grant& grant) {
  AccessTable table;
  const CommandGrant entry{.window_patterns = grant.windows, .local_ui_only = true};
  for (const std::string& set : grant.permission_sets) {
    for (const FacilityCatalogue* facility : expand_set(set)) {
      for (const std::string& command : facility->default_set) {
        auto& grants = table.entries_[{facility->name, command}];
        if (std::find(grants.begin(), grants.end(), entry) == grants.end()) grants.push_back(entry);
      }
    }
  }
  return table;
}

const std::vector<CommandGrant>* AccessTable::find(std::string_view facility,
                                                   std::string_view command) const {
  const auto it = entries_.find(std::pair<std::string, std::string>(facility, command));
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, std::string>> AccessTable::entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, grants] : entries_) out.push_back(key);
  return out;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  if (pattern.empty()) return label.empty();
  if (pattern.front() == '*') {
    for (size_t skip = 0; skip <= label.size(); ++skip)
      if (label_matches(pattern.substr(1), label.substr(skip))) return true;
    return false;
  }
  return !label.empty() && pattern.front() == label.front() &&
         label_matches(pattern.substr(1), label.substr(1));
}

bool admits(const AccessTable& table, const FacilityCall& call) {
  const std::vector<CommandGrant>* grants = table.find(call.facility, call.command);
  if (!grants) return false;
  for (const CommandGrant& grant : *grants) {
    if (grant.local_ui_only && !call.local_ui) continue;
    for (const std::string& pattern : grant.window_patterns)
      if (label_matches(pattern, call.window_label)) return true;
  }
  return false;
}

}  // namespace morvik::shell
