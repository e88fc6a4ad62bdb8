// The program file on Windows. A running .exe cannot be replaced, only renamed: installing moves
// the running file aside (to "{name}.old-{hex}", removed by a later update) and the staged file
// into its place. Each rename is tried again while another program's handle blocks it (a virus
// scanner reading the new file or the program), as the replacement of any file is; when it still
// does not pass, the program file is left as it was. The staged file is created new, beside the
// program, for this user alone. The restart starts the program file again with no handle inherited
// and ends this process.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on

#include <string>
#include <vector>

#include "base/crypto.h"
#include "platform/program_file.h"
#include "platform/update/self_update.h"
#include "platform/windows/command_line.h"
#include "platform/windows/file_replace.h"
#include "platform/windows/owner_only.h"
#include "platform/windows/utf16.h"

namespace morvik::platform {

namespace {

std::string failure(const char* what, DWORD code = ::GetLastError()) {
  return std::string(what) + ": " + windows::error_text(code);
}

std::filesystem::path beside(const std::filesystem::path& program, std::string_view tag) {
  std::wstring name = program.filename().wstring();
  name += L".";
  name += std::wstring(tag.begin(), tag.end());
  name += L"-";
  const std::string hex = random_hex(8);
  name += std::wstring(hex.begin(), hex.end());
  return program.parent_path() / name;
}

// Removes what earlier updates moved aside; a file still in use stays for the next time.
void remove_set_aside(const std::filesystem::path& program) {
  std::error_code ec;
  const std::wstring prefix = program.filename().wstring() + L".old-";
  for (const auto& entry : std::filesystem::directory_iterator(program.parent_path(), ec)) {
    if (entry.path().filename().wstring().starts_with(prefix)) ::DeleteFileW(entry.path().c_str());
  }
}

class WindowsStagedFile final : public StagedFile {
 public:
  WindowsStagedFile(HANDLE file, std::filesystem::path staged, std::filesystem::path target)
      : file_(file), staged_(std::move(staged)), target_(std::move(target)) {}
  ~WindowsStagedFile() override {
    close();
    if (!installed_) ::DeleteFileW(staged_.c_str());
  }

  std::expected<void, std::string> write(std::span<const uint8_t> bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
      DWORD n = 0;
      if (!::WriteFile(file_, bytes.data() + done, chunk, &n, nullptr))
        return std::unexpected(failure("패키지 파일 쓰기 실패"));
      done += n;
    }
    return {};
  }

  std::expected<std::vector<uint8_t>, std::string> read_back() override {
    if (!::FlushFileBuffers(file_)) return std::unexpected(failure("패키지 파일 동기화 실패"));
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file_, &size)) return std::unexpected(failure("패키지 파일 조회 실패"));
    std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < bytes.size()) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(done & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(done) >> 32);
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
      DWORD n = 0;
      if (!::ReadFile(file_, bytes.data() + done, chunk, &n, &at) || n == 0)
        return std::unexpected(failure("패키지 파일 읽기 실패"));
      done += n;
    }
    return bytes;
  }

  std::expected<void, std::string> install() override {
    if (!::FlushFileBuffers(file_)) return std::unexpected(failure("패키지 파일 동기화 실패"));
    close();
    const std::filesystem::path aside = beside(target_, "old");
    const DWORD set_aside = rename(target_, aside);
    const bool had_target = set_aside == 0;
    if (!had_target && set_aside != ERROR_FILE_NOT_FOUND)
      return std::unexpected(not_replaced(set_aside));
    if (const DWORD code = rename(staged_, target_); code != 0) {
      if (had_target) rename(aside, target_);
      return std::unexpected(not_replaced(code));
    }
    installed_ = true;
    // The old file can go at once when it is not the running program.
    if (had_target) ::DeleteFileW(aside.c_str());
    return {};
  }

 private:
  static DWORD rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return windows::rename_pausing(from, to, MOVEFILE_WRITE_THROUGH, windows::rename_pause);
  }

  std::string not_replaced(DWORD code) const {
    if (!windows::held_by_another(code)) return failure("프로그램 파일 교체 실패", code);
    return "프로그램 파일 교체 실패: 다른 프로그램이 " + windows::to_utf8(target_.wstring()) +
           "을(를) 쥐고 놓지 않음(" + windows::error_text(code) + ", " +
           std::to_string(windows::kRenameAttempts) +
           "번 시도함) — 프로그램은 그대로이고, 다음 업데이트 확인 때 다시 설치함";
  }

  void close() {
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

  HANDLE file_;
  std::filesystem::path staged_;
  std::filesystem::path target_;
  bool installed_ = false;
};

class WindowsProgramFile final : public ProgramFile {
 public:
  explicit WindowsProgramFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const override { return path_; }

  std::expected<std::unique_ptr<StagedFile>, std::string> stage() override {
    remove_set_aside(path_);
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::filesystem::path staged = beside(path_, "update");
      HANDLE file = ::CreateFileW(staged.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_EXISTS) continue;
        return std::unexpected(failure("패키지 파일 생성 실패"));
      }
      if (const DWORD code = windows::restrict_to_owner(file); code != ERROR_SUCCESS) {
        ::CloseHandle(file);
        ::DeleteFileW(staged.c_str());
        return std::unexpected(failure("패키지 파일 권한 설정 실패", code));
      }
      return std::make_unique<WindowsStagedFile>(file, staged, path_);
    }
    return std::unexpected("패키지 파일 생성 실패: 이름이 모두 쓰이고 있음");
  }

  std::string restart(const std::vector<std::string>& args) override {
    std::wstring line;
    windows::append_argument(line, path_.wstring());
    for (const std::string& arg : args) {
      auto wide = windows::to_utf16(arg);
      if (!wide) return "프로그램 재시작 실패: 인자가 올바른 UTF-8이 아님";
      windows::append_argument(line, *wide);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(path_.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process))
      return failure("프로그램 재시작 실패");
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ::ExitProcess(0);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::string update_target_name() { return "windows"; }

std::string update_arch_name() { return "x86_64"; }

std::shared_ptr<ProgramFile> make_program_file(std::filesystem::path path) {
  return std::make_shared<WindowsProgramFile>(std::move(path));
}

std::expected<std::filesystem::path, std::string> running_program_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(failure("실행 파일 경로를 알 수 없음"));
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::unexpected(failure("실행 파일 경로를 알 수 없음"));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace morvik::platform
