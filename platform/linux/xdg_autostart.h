#pragma once
// The XDG autostart entry: "{name}.desktop" in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), whose Exec line starts the program by
// its absolute path with the launch arguments. Desktop sessions start every entry there at log-on.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.h"

namespace morvik::platform {

// The Exec value for `program` and `args`: each one quoted and escaped as the Desktop Entry rules
// require (inside the quotes `"`, `` ` ``, `$` and `\` get a backslash; then every backslash is
// doubled, as in every string value; `%` becomes `%%`). Fails for a text that is not UTF-8 or holds
// a control character, which no entry can hold.
std::expected<std::string, std::string> desktop_exec_line(const std::string& program,
                                                          const std::vector<std::string>& args);

// The whole entry file.
std::expected<std::string, std::string> autostart_entry_text(std::string_view name,
                                                             const std::string& program,
                                                             const std::vector<std::string>& args);

// The user's autostart folder; fails when neither $XDG_CONFIG_HOME nor $HOME is an absolute path.
std::expected<std::filesystem::path, std::string> user_autostart_dir();

class XdgAutostart final : public AutostartEntry {
 public:
  // The entry "{name}.desktop" in `dir` (created when it is written).
  XdgAutostart(std::filesystem::path dir, std::string name, std::filesystem::path program,
               std::vector<std::string> args);

  // Writes the file atomically: a temporary file beside it, flushed, renamed over it.
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

}  // namespace morvik::platform
