// The roaming application-data folder of the user (FOLDERID_RoamingAppData, %APPDATA%).

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/app_data_dir.h"

namespace morvik::platform {

namespace {

// One folder name: no separator, drive colon, control character or character Windows forbids in
// names, and not "." or "..".
bool plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view app_identifier) {
  if (!plain_component(app_identifier))
    return std::unexpected("애플리케이션 식별자가 폴더 이름으로 쓸 수 없는 값임");
  PWSTR folder = nullptr;
  const HRESULT rc =
      ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(rc) || !folder) {
    if (folder) ::CoTaskMemFree(folder);
    return std::unexpected("사용자 애플리케이션 데이터 폴더를 찾지 못함");
  }
  std::filesystem::path base(folder);
  ::CoTaskMemFree(folder);
  return base / std::filesystem::path(std::u8string(app_identifier.begin(), app_identifier.end()));
}

}  // namespace morvik::platform
