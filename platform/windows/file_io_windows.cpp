// File reads and replacement with the Win32 file API. Windows refuses to rename over a file that
// any handle holds open, so a reader closes the file before it returns (and opens it with every
// sharing mode), and a rename that a handle still blocks (another thread's read in progress, an
// editor, a virus scanner) is tried again for a short while. The temporary file is made new each
// time (what stands at its name, a link included, is deleted first; CREATE_NEW never opens an
// existing name and the reparse-point flag never follows one), readable and writable by the
// current user only: its DACL holds that one entry and inherits nothing. A read takes only a disk
// file, not a folder, pipe or device, of a bounded size, checked on the open handle.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/file_io.h"
#include "platform/windows/file_replace.h"
#include "platform/windows/owner_only.h"
#include "platform/windows/utf16.h"

namespace morvik::platform {

namespace {

// Closes the handle when it goes out of scope (error paths).
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Closes now; the close's own error code, 0 when it worked.
  DWORD close_now() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) ? 0 : ::GetLastError();
  }

 private:
  HANDLE h_;
};

std::string last_error() { return windows::error_text(::GetLastError()); }

std::string too_large(size_t max_bytes) {
  return fmt::format("파일이 너무 큼(최대 {}바이트)", max_bytes);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path,
                                                                 size_t max_bytes) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return std::optional<std::string>();
    return std::unexpected(windows::error_text(code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::unexpected(std::string("일반 파일이 아님(폴더, 파이프, 장치 등)"));
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return std::unexpected(too_large(max_bytes));
  std::string out;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
      return std::unexpected(last_error());
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (out.size() + n > max_bytes) return std::unexpected(too_large(max_bytes));
    out.append(buffer, n);
  }
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> replace_file(const std::filesystem::path& temp,
                                              const std::filesystem::path& target,
                                              std::string_view bytes) {
  return windows::replace_file_pausing(temp, target, bytes, windows::rename_pause);
}

namespace windows {

bool held_by_another(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
         code == ERROR_LOCK_VIOLATION;
}

void rename_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

DWORD rename_pausing(const std::filesystem::path& from, const std::filesystem::path& to,
                     DWORD flags, const std::function<void()>& pause) {
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return 0;
    const DWORD code = ::GetLastError();
    if (!held_by_another(code) || attempt == kRenameAttempts) return code;
    pause();
  }
}

std::expected<void, std::string> replace_file_pausing(const std::filesystem::path& temp,
                                                      const std::filesystem::path& target,
                                                      std::string_view bytes,
                                                      const std::function<void()>& pause) {
  // A link at the temporary name is deleted itself, never its target.
  if (!::DeleteFileW(temp.c_str())) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
      return std::unexpected(windows::error_text(code));
  }
  {
    // A file of our own, no sharing while it is written.
    Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    if (const DWORD code = windows::restrict_to_owner(file.get()); code != ERROR_SUCCESS)
      return std::unexpected(windows::error_text(code));
    size_t written = 0;
    while (written < bytes.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1 << 20));
      DWORD n = 0;
      if (!::WriteFile(file.get(), bytes.data() + written, chunk, &n, nullptr))
        return std::unexpected(last_error());
      written += n;
    }
    if (!::FlushFileBuffers(file.get())) return std::unexpected(last_error());
    if (const DWORD code = file.close_now(); code != 0)
      return std::unexpected(windows::error_text(code));
  }
  // The rename replaces the target in one step; write-through returns only once it is on disk.
  if (const DWORD code =
          rename_pausing(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, pause);
      code != 0)
    return std::unexpected(windows::error_text(code));
  return {};
}

}  // namespace windows

}  // namespace morvik::platform
