// The XDG data home: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share, else the
// home folder of the user's password entry.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/app_data_dir.h"

namespace morvik::platform {

namespace {

std::filesystem::path from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid());
      entry && entry->pw_dir && entry->pw_dir[0] == '/')
    return entry->pw_dir;
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view app_identifier) {
  if (!plain_component(app_identifier))
    return std::unexpected("애플리케이션 식별자가 폴더 이름으로 쓸 수 없는 값임");
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = from_utf8(xdg);
  } else {
    const std::string home = home_folder();
    if (home.empty()) return std::unexpected("사용자 홈 폴더를 찾지 못함");
    base = from_utf8(home) / u8".local" / u8"share";
  }
  return base / from_utf8(app_identifier);
}

}  // namespace morvik::platform
