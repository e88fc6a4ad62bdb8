// The single instance on Windows: "instance.lock" in the data folder, held open without sharing
// (another open fails while the first copy lives; the handle is not inherited and closes with the
// process), and an event of the user's session, named after the data folder, through which a
// later start asks the first copy for its window.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on

#include <chrono>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/log.h"
#include "platform/single_instance.h"
#include "platform/windows/utf16.h"

namespace morvik::platform {

namespace {

// One name per data folder: the folder's full path, in lower case (Windows names are not case
// sensitive), hashed.
std::wstring show_event_name(const std::filesystem::path& dir) {
  std::error_code ec;
  std::wstring full = std::filesystem::absolute(dir, ec).lexically_normal().wstring();
  if (ec) full = dir.lexically_normal().wstring();
  if (!full.empty()) ::CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
  const std::string bytes(reinterpret_cast<const char*>(full.data()),
                          full.size() * sizeof(wchar_t));
  const std::string hex = hex_lower(sha256(bytes)).substr(0, 32);
  return L"Local\\Morvik.instance." + std::wstring(hex.begin(), hex.end());
}

class WindowsInstanceLock final : public InstanceLock {
 public:
  WindowsInstanceLock(HANDLE lock_file, HANDLE show_event, std::function<void()> on_show)
      : lock_file_(lock_file), show_event_(show_event) {
    if (show_event_ == nullptr) return;
    stop_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_event_ == nullptr) return;
    waiter_ = std::thread([this, on_show = std::move(on_show)] {
      const HANDLE events[] = {stop_event_, show_event_};
      while (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) on_show();
    });
  }
  ~WindowsInstanceLock() override {
    if (waiter_.joinable()) {
      ::SetEvent(stop_event_);
      waiter_.join();
    }
    if (stop_event_ != nullptr) ::CloseHandle(stop_event_);
    if (show_event_ != nullptr) ::CloseHandle(show_event_);
    ::CloseHandle(lock_file_);
  }

 private:
  HANDLE lock_file_;
  HANDLE show_event_;
  HANDLE stop_event_ = nullptr;
  std::thread waiter_;
};

bool tell_first_copy(const std::wstring& name) {
  // The first copy may still be starting and not have its event yet.
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
      const bool set = ::SetEvent(event) != 0;
      ::CloseHandle(event);
      return set;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string failure(const char* what, const std::filesystem::path& path, DWORD code) {
  return std::string(what) + ": " + windows::to_utf8(path.wstring()) + " (" +
         windows::error_text(code) + ")";
}

}  // namespace

std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                std::function<void()> on_show) {
  const std::filesystem::path lock_path = dir / std::filesystem::path(u8"instance.lock");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected("실행 잠금 파일의 폴더를 만들 수 없음: " +
                           windows::to_utf8(lock_path.wstring()) + " (" + ec.message() + ")");
  const std::wstring name = show_event_name(dir);

  const HANDLE lock_file = ::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock_file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_SHARING_VIOLATION)
      return std::unexpected(failure("실행 잠금 파일을 열 수 없음", lock_path, code));
    return InstanceClaim{.lock = nullptr, .first_copy_told = tell_first_copy(name)};
  }

  const HANDLE show_event = ::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (show_event == nullptr) {
    logger("morvik_platform::instance")
        ->warn("두 번째 실행 요청을 받을 이벤트를 만들지 못함: {}",
               windows::error_text(::GetLastError()));
  }
  return InstanceClaim{
      .lock = std::make_unique<WindowsInstanceLock>(lock_file, show_event, std::move(on_show))};
}

}  // namespace morvik::platform
