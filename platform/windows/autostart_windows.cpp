// The start-up entry on Windows: the value "{app name}" of HKCU\...\CurrentVersion\Run, a
// REG_SZ holding the program's command line (the program's full path and the arguments, each
// quoted where the C runtime needs it).

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on

#include "platform/autostart.h"
#include "platform/windows/command_line.h"
#include "platform/windows/run_key.h"
#include "platform/windows/utf16.h"

namespace morvik::platform {

namespace windows {

namespace {

std::string failure(const char* what, LSTATUS code) {
  return std::string(what) + ": " + error_text(static_cast<DWORD>(code));
}

// Keeps only the inputs: each call converts the name again and opens the registry afresh, so no
// handle is held between calls and a bad name shows up as an error from the call, not from
// construction.
class RunKeyEntry final : public AutostartEntry {
 public:
  RunKeyEntry(std::wstring key, std::string name, std::filesystem::path program,
              std::vector<std::string> args)
      : key_(std::move(key)),
        name_(std::move(name)),
        program_(std::move(program)),
        args_(std::move(args)) {}

  std::expected<void, std::string> enable() override {
    // Checked before the registry is touched, so a refused path creates no key and leaves an
    // earlier value as it was.
    if (!program_.is_absolute())
      return std::unexpected("자동실행 프로그램 경로가 절대 경로가 아님");
    auto name = value_name();
    if (!name) return std::unexpected(name.error());
    // The whole line is built before the key is opened; an argument that fails conversion halfway
    // through the loop therefore leaves nothing half-written.
    std::wstring line;
    append_argument(line, program_.wstring());
    for (const std::string& arg : args_) {
      auto wide = to_utf16(arg);
      if (!wide) return std::unexpected("자동실행 인자가 올바른 UTF-8이 아님");
      append_argument(line, *wide);
    }
    HKEY key = nullptr;
    // Opens the key when it exists and creates it otherwise, so enabling also works where the key
    // was never made.
    LSTATUS code = ::RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &key, nullptr);
    if (code != ERROR_SUCCESS) return std::unexpected(failure("자동실행 키 열기 실패", code));
    // Replaces a value of the same name. The size is in bytes and counts the terminating null: a
    // line of 5 characters gives (5 + 1) * 2 = 12.
    code =
        ::RegSetValueExW(key, name->c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                         static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    // Looked at only after the key is closed, so a failed write does not leak the handle.
    if (code != ERROR_SUCCESS) return std::unexpected(failure("자동실행 항목 쓰기 실패", code));
    return {};
  }

  std::expected<void, std::string> disable() override {
    auto name = value_name();
    if (!name) return std::unexpected(name.error());
    HKEY key = nullptr;
    LSTATUS code = ::RegOpenKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_SET_VALUE, &key);
    // Without the key there can be no value, so the entry already counts as removed; unlike
    // enable(), this does not create the key.
    if (code == ERROR_FILE_NOT_FOUND) return {};
    if (code != ERROR_SUCCESS) return std::unexpected(failure("자동실행 키 열기 실패", code));
    code = ::RegDeleteValueW(key, name->c_str());
    ::RegCloseKey(key);
    // A value that is already gone is success too, which makes repeated calls harmless.
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND)
      return std::unexpected(failure("자동실행 항목 삭제 실패", code));
    return {};
  }

  std::expected<bool, std::string> is_enabled() override {
    auto name = value_name();
    if (!name) return std::unexpected(name.error());
    // With no buffers passed this only asks whether the value exists. Any type counts and the text
    // is not compared, so a value holding another command line also reads as enabled.
    const LSTATUS code = ::RegGetValueW(HKEY_CURRENT_USER, key_.c_str(), name->c_str(), RRF_RT_ANY,
                                        nullptr, nullptr, nullptr);
    if (code == ERROR_SUCCESS) return true;
    // Returned for a missing key as well as a missing value.
    if (code == ERROR_FILE_NOT_FOUND) return false;
    return std::unexpected(failure("자동실행 항목 조회 실패", code));
  }

 private:
  std::expected<std::wstring, std::string> value_name() const {
    auto wide = to_utf16(name_);
    // An empty name would address the key's default value instead of a named one.
    if (!wide || wide->empty()) return std::unexpected("자동실행 항목 이름이 올바르지 않음");
    return *wide;
  }

  std::wstring key_;
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<AutostartEntry> make_run_key_entry(std::wstring key, std::string name,
                                                   std::filesystem::path program,
                                                   std::vector<std::string> args) {
  return std::make_unique<RunKeyEntry>(std::move(key), std::move(name), std::move(program),
                                       std::move(args));
}

}  // namespace windows

std::unique_ptr<AutostartEntry> make_startup_entry(std::string_view app_name,
                                                   std::filesystem::path program,
                                                   std::vector<std::string> args) {
  // The entry outlives this call, so the viewed name is copied into a string it owns.
  return windows::make_run_key_entry(windows::kRunKey, std::string(app_name), std::move(program),
                                     std::move(args));
}

}  // namespace morvik::platform
