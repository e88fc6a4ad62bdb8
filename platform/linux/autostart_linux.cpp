// The start-up entry on Linux: an XDG autostart desktop file.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/utf8.h"
#include "platform/autostart.h"
#include "platform/file_io.h"
#include "platform/linux/xdg_autostart.h"

namespace morvik::platform {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::filesystem::path u8path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// One argument as the Exec key reads it, before the value's own string escaping.
std::string quoted_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// An entry whose folder could not be found: every operation fails with the reason.
class UnavailableAutostart final : public AutostartEntry {
 public:
  explicit UnavailableAutostart(std::string reason) : reason_(std::move(reason)) {}
  std::expected<void, std::string> enable() override { return std::unexpected(reason_); }
  std::expected<void, std::string> disable() override { return std::unexpected(reason_); }
  std::expected<bool, std::string> is_enabled() override { return std::unexpected(reason_); }

 private:
  std::string reason_;
};

}  // namespace

std::expected<std::string, std::string> desktop_exec_line(const std::string& program,
                                                          const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::string line;
  for (const std::string& word : words) {
    if (!utf8_valid(word)) return std::unexpected("자동실행 명령에 UTF-8이 아닌 글자가 있음");
    if (has_control_char(word)) return std::unexpected("자동실행 명령에 제어 문자가 있음");
    if (!line.empty()) line += ' ';
    line += quoted_argument(word);
  }
  std::string value;
  for (char c : line) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

std::expected<std::string, std::string> autostart_entry_text(std::string_view name,
                                                             const std::string& program,
                                                             const std::vector<std::string>& args) {
  auto exec = desktop_exec_line(program, args);
  if (!exec) return std::unexpected(exec.error());
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + std::string(name) + "\n";
  text += "Exec=" + *exec + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

std::expected<std::filesystem::path, std::string> user_autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return u8path(config) / u8path("autostart");
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return u8path(home) / u8path(".config") / u8path("autostart");
  return std::unexpected("자동실행 폴더를 알 수 없음(XDG_CONFIG_HOME·HOME 없음)");
}

XdgAutostart::XdgAutostart(std::filesystem::path dir, std::string name,
                           std::filesystem::path program, std::vector<std::string> args)
    : dir_(std::move(dir)),
      file_(dir_ / u8path(name + ".desktop")),
      name_(std::move(name)),
      program_(std::move(program)),
      args_(std::move(args)) {}

std::expected<void, std::string> XdgAutostart::enable() {
  if (!program_.is_absolute()) return std::unexpected("자동실행 프로그램 경로가 절대 경로가 아님");
  auto text = autostart_entry_text(name_, path_text(program_), args_);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected("자동실행 폴더 생성 실패: " + ec.message());
  std::filesystem::path temp = file_;
  temp += u8path(".tmp");
  if (auto written = replace_file(temp, file_, *text); !written)
    return std::unexpected("자동실행 파일 쓰기 실패: " + written.error());
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(errno_text("자동실행 파일 삭제 실패"));
  return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(file_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected("자동실행 파일 조회 실패: " + ec.message());
  return std::filesystem::is_regular_file(status);
}

std::unique_ptr<AutostartEntry> make_startup_entry(std::string_view app_name,
                                                   std::filesystem::path program,
                                                   std::vector<std::string> args) {
  auto dir = user_autostart_dir();
  if (!dir) return std::make_unique<UnavailableAutostart>(dir.error());
  return std::make_unique<XdgAutostart>(std::move(*dir), std::string(app_name), std::move(program),
                                        std::move(args));
}

}  // namespace morvik::platform
