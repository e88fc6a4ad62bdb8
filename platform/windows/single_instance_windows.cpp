// The single instance on Windows: "instance.lock" in the data folder, held open without sharing
// (another open fails while the first copy lives; the handle is not inherited and closes with the
// process), and events of the user's session, named after the data folder: through the first a
// later start asks the first copy for its window, and the first copy answers through "shown" (an
// automatic-reset event) or "ending" (set for good once the copy is ending).

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on

#include <chrono>
#include <optional>
#include <string>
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

// The first copy's events: the request, and its two answers.
struct ShowEvents {
  HANDLE request = nullptr;
  HANDLE shown = nullptr;
  HANDLE ending = nullptr;
};

class WindowsInstanceLock final : public InstanceLock {
 public:
  WindowsInstanceLock(HANDLE lock_file, ShowEvents events, std::function<ShowAnswer()> on_show)
      : lock_file_(lock_file), events_(events) {
    if (events_.request == nullptr) return;
    stop_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_event_ == nullptr) return;
    waiter_ = std::thread([this, on_show = std::move(on_show)] {
      const HANDLE wake[] = {stop_event_, events_.request};
      while (::WaitForMultipleObjects(2, wake, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        const HANDLE answer = on_show() == ShowAnswer::Ending ? events_.ending : events_.shown;
        if (answer != nullptr) ::SetEvent(answer);
      }
    });
  }
  ~WindowsInstanceLock() override {
    if (waiter_.joinable()) {
      ::SetEvent(stop_event_);
      waiter_.join();
    }
    for (HANDLE h : {stop_event_, events_.request, events_.shown, events_.ending})
      if (h != nullptr) ::CloseHandle(h);
    ::CloseHandle(lock_file_);
  }

 private:
  HANDLE lock_file_;
  ShowEvents events_;
  HANDLE stop_event_ = nullptr;
  std::thread waiter_;
};

// Asks the first copy for its window; its answer, or nothing when it could not be told.
std::optional<ShowAnswer> tell_first_copy(const std::wstring& name) {
  // The first copy may still be starting and not have its events yet.
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (HANDLE request = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
      HANDLE shown = ::OpenEventW(SYNCHRONIZE, FALSE, (name + L".shown").c_str());
      HANDLE ending = ::OpenEventW(SYNCHRONIZE, FALSE, (name + L".ending").c_str());
      const bool set = ::SetEvent(request) != 0;
      ::CloseHandle(request);
      std::optional<ShowAnswer> answer;
      if (set) answer = ShowAnswer::Shown;
      if (set && shown != nullptr && ending != nullptr) {
        const HANDLE answers[] = {shown, ending};
        if (::WaitForMultipleObjects(2, answers, FALSE, 5000) == WAIT_OBJECT_0 + 1)
          answer = ShowAnswer::Ending;
      }
      if (shown != nullptr) ::CloseHandle(shown);
      if (ending != nullptr) ::CloseHandle(ending);
      return answer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// Opened for the first copy: no other start can open it for writing (nor delete or replace it)
// while it is held; reading stays allowed, so that a later start can name the holder.
HANDLE open_lock_file(const std::filesystem::path& path) {
  return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The holder's process id in the lock file, for the sentence of a later start. Best effort.
void write_own_pid(HANDLE file) {
  const std::string text = std::to_string(::GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return;
  if (!::SetEndOfFile(file)) return;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::FlushFileBuffers(file);
}

// The process id the holder of the lock wrote into it; 0 when it cannot be read.
unsigned long holder_pid(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  char buffer[24] = {};
  DWORD n = 0;
  const BOOL read = ::ReadFile(file, buffer, sizeof(buffer) - 1, &n, nullptr);
  ::CloseHandle(file);
  if (!read) return 0;
  unsigned long pid = 0;
  for (DWORD i = 0; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i)
    pid = pid * 10 + static_cast<unsigned long>(buffer[i] - '0');
  return pid;
}

std::string failure(const char* what, const std::filesystem::path& path, DWORD code) {
  return std::string(what) + ": " + windows::to_utf8(path.wstring()) + " (" +
         windows::error_text(code) + ")";
}

}  // namespace

std::expected<InstanceClaim, std::string> claim_single_instance(
    const std::filesystem::path& dir, std::function<ShowAnswer()> on_show,
    std::chrono::milliseconds ending_wait) {
  const std::filesystem::path lock_path = dir / std::filesystem::path(u8"instance.lock");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected("실행 잠금 파일의 폴더를 만들 수 없음: " +
                           windows::to_utf8(lock_path.wstring()) + " (" + ec.message() + ")");
  const std::wstring name = show_event_name(dir);

  bool waited = false;
  HANDLE lock_file = open_lock_file(lock_path);
  if (lock_file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_SHARING_VIOLATION)
      return std::unexpected(failure("실행 잠금 파일을 열 수 없음", lock_path, code));
    const auto answer = tell_first_copy(name);
    if (answer != ShowAnswer::Ending)
      return InstanceClaim{.lock = nullptr, .first_copy_told = answer.has_value()};
    const unsigned long first_pid = holder_pid(lock_path);
    logger("morvik_platform::instance")->info("먼저 실행된 Morvik이 끝나기를 기다림");
    const auto deadline = std::chrono::steady_clock::now() + ending_wait;
    while ((lock_file = open_lock_file(lock_path)) == INVALID_HANDLE_VALUE) {
      const DWORD again = ::GetLastError();
      if (again != ERROR_SHARING_VIOLATION)
        return std::unexpected(failure("실행 잠금 파일을 열 수 없음", lock_path, again));
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::string process = first_pid != 0 ? "(PID " + std::to_string(first_pid) + ")" : "";
        return std::unexpected(ending_copy_stuck_text(
            first_pid, ending_wait,
            "그 Morvik이 멈춘 것이면 작업 관리자의 세부 정보 탭에서 morvik.exe" + process +
                "를 끝낸 뒤 Morvik을 다시 시작하세요"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    waited = true;
  }
  write_own_pid(lock_file);

  ShowEvents events;
  events.request = ::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  events.shown = ::CreateEventW(nullptr, FALSE, FALSE, (name + L".shown").c_str());
  events.ending = ::CreateEventW(nullptr, TRUE, FALSE, (name + L".ending").c_str());
  if (events.request == nullptr) {
    logger("morvik_platform::instance")
        ->warn("두 번째 실행 요청을 받을 이벤트를 만들지 못함: {}",
               windows::error_text(::GetLastError()));
  }
  return InstanceClaim{
      .lock = std::make_unique<WindowsInstanceLock>(lock_file, events, std::move(on_show)),
      .waited_for_earlier_copy = waited};
}

}  // namespace morvik::platform
