#pragma once
// Which of the framework's own facility commands the page may call: the permission catalogue of
// every facility (the commands it knows, an allow and a deny permission per command, its default
// set), and the access table expanded from the one grant of window "main": the default sets of
// the nine core facilities and of the autostart and notification facilities, for the local UI
// only. The program's own commands are not in the table and never checked against it.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvik::shell {

struct FacilityCatalogue {
  std::string name;                   // "window", "notification", ...
  bool core = false;                  // one of the nine core facilities
  std::vector<std::string> commands;  // every command the facility knows
  std::vector<std::string> default_set;
};

// The permission "allow-{command}" or "deny-{command}" of a facility: it names exactly one command.
struct Permission {
  std::string facility;
  std::string identifier;
  std::string command;
  bool allows = true;
};

// The twelve facilities: the nine core ones, then autostart, notification and self-update.
const std::vector<FacilityCatalogue>& facility_catalogues();
// The permissions of one facility's catalogue: for each command its allow and its deny
// permission, in catalogue order.
std::vector<Permission> catalogue_permissions(const FacilityCatalogue& facility);

// One grant of a table entry.
struct CommandGrant {
  std::vector<std::string> window_patterns;   // labels; "*" matches any run of characters
  std::vector<std::string> webview_patterns;  // none
  bool local_ui_only = true;                  // no remote page may use it
  std::optional<std::string> scope;           // none
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

// The set of permissions that a grant names: "core:default" (the aggregate of the nine core
// default sets) or "{facility}:default".
struct Grant {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permission_sets;
};

// The main window's grant.
Grant main_window_grant();

class AccessTable {
 public:
  // The table of `grant`: every command of every named set, once, with the grant.
  static AccessTable expand(const Grant& grant);

  // The grants of (facility, command), or null when the pair has no entry.
  const std::vector<CommandGrant>* find(std::string_view facility, std::string_view command) const;
  size_t size() const { return entries_.size(); }
  // The pairs of the table, sorted.
  std::vector<std::pair<std::string, std::string>> entries() const;

 private:
  std::map<std::pair<std::string, std::string>, std::vector<CommandGrant>, std::less<>> entries_;
};

// A page's call of a facility command, as the bridge sees it.
struct FacilityCall {
  std::string_view window_label;
  bool local_ui = false;
  std::string_view facility;
  std::string_view command;
};

// Admission: the pair must have an entry, and one of its grants must match the caller's window
// label, with the page coming from the local UI where the grant demands it.
bool admits(const AccessTable& table, const FacilityCall& call);

// Whether `label` matches `pattern` ("*" for any run of characters).
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace morvik::shell
