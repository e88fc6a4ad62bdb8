// spdlog, built without wide file names, opens, renames and checks its files through the ANSI
// functions of the C runtime and of Windows, which read a name in the system's ANSI code page.

#include <windows.h>

#include <climits>
#include <optional>

#include "base/log_file.h"

namespace morvik {

namespace {

// `wide` in the ANSI code page, or nothing when a character has no exact form there.
std::optional<std::string> to_ansi(const std::wstring& wide) {
  if (wide.empty() || wide.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const int in = static_cast<int>(wide.size());
  BOOL lossy = FALSE;
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), in, nullptr, 0,
                                      nullptr, &lossy);
  if (n <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), in, out.data(), n, nullptr,
                        &lossy);
  if (lossy) return std::nullopt;
  return out;
}

}  // namespace

std::expected<std::string, std::string> log_file_name(const std::filesystem::path& file) {
  if (auto ansi = to_ansi(file.wstring())) return *ansi;
  // The folder exists by now; its short name is plain ASCII where the long one is not.
  const std::wstring folder = file.parent_path().wstring();
  const DWORD n = ::GetShortPathNameW(folder.c_str(), nullptr, 0);
  if (n > 0) {
    std::wstring short_folder(n, L'\0');
    const DWORD written = ::GetShortPathNameW(folder.c_str(), short_folder.data(), n);
    if (written > 0 && written < n) {
      short_folder.resize(written);
      const std::filesystem::path short_file =
          std::filesystem::path(short_folder) / file.filename();
      if (auto ansi = to_ansi(short_file.wstring())) return *ansi;
    }
  }
  return std::unexpected("로그 파일의 경로를 이 시스템의 문자 집합으로 쓸 수 없음");
}

}  // namespace morvik
