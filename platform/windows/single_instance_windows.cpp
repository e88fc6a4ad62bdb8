// The single instance on Windows: "instance.lock" in the data folder, held open without sharing
// (another open fails while the first copy lives, and the file can be neither deleted nor
// replaced; the handle is not inherited and closes with the process), and events of the user's
// log-on session, named after the data folder: through the first a later start asks the first
// copy for its window, and the first copy answers through "shown" (an automatic-reset event) or
// "ending" (set for good once the copy is ending). The data folder is the roaming one, so the
// holder may run where these events do not reach: in another log-on session of the same user, or
// on another PC that shares the folder; the later start then says so.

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

// Asks the first copy once for its window: its answer, or nothing when it could not be told (no
// events of it in this session, or no answer in time).
std::optional<ShowAnswer> ask_first_copy(const std::wstring& name) {
  HANDLE request = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (request == nullptr) return std::nullopt;
  HANDLE shown = ::OpenEventW(SYNCHRONIZE, FALSE, (name + L".shown").c_str());
  HANDLE ending = ::OpenEventW(SYNCHRONIZE, FALSE, (name + L".ending").c_str());
  std::optional<ShowAnswer> answer;
  // The user started this copy, so it may give the foreground to the first copy's window.
  ::AllowSetForegroundWindow(ASFW_ANY);
  if (shown != nullptr && ending != nullptr && ::SetEvent(request)) {
    const HANDLE answers[] = {shown, ending};
    const DWORD woken = ::WaitForMultipleObjects(2, answers, FALSE, 5000);
    if (woken == WAIT_OBJECT_0) answer = ShowAnswer::Shown;
    if (woken == WAIT_OBJECT_0 + 1) answer = ShowAnswer::Ending;
  }
  for (HANDLE h : {request, shown, ending})
    if (h != nullptr) ::CloseHandle(h);
  return answer;
}

// Opened for the first copy: no other start can open it for writing (nor delete or replace it)
// while it is held; reading stays allowed, so that a later start can name the holder.
HANDLE open_lock_file(const std::filesystem::path& path) {
  return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The holder's note in the lock file, for a later start. Best effort.
void write_own_note(HANDLE file) {
  const std::string text = instance_note(::GetCurrentProcessId());
  DWORD written = 0;
  if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return;
  if (!::SetEndOfFile(file)) return;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::FlushFileBuffers(file);
}

// What the holder of the lock wrote into it; empty when it cannot be read.
std::string holder_note_at(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  char buffer[64] = {};
  DWORD n = 0;
  const BOOL read = ::ReadFile(file, buffer, sizeof(buffer), &n, nullptr);
  ::CloseHandle(file);
  return read ? std::string(buffer, n) : std::string();
}

std::string failure(const char* what, const std::filesystem::path& path, DWORD code) {
  return std::string(what) + ": " + windows::to_utf8(path.wstring()) + " (" +
         windows::error_text(code) + ")";
}

class WindowsInstanceSeat final : public InstanceSeat {
 public:
  WindowsInstanceSeat(const std::filesystem::path& dir, std::function<ShowAnswer()> on_show)
      : lock_path_(dir / std::filesystem::path(u8"instance.lock")),
        name_(show_event_name(dir)),
        on_show_(std::move(on_show)) {}

  std::expected<std::unique_ptr<InstanceLock>, std::string> try_lock() override {
    HANDLE lock_file = open_lock_file(lock_path_);
    if (lock_file == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_SHARING_VIOLATION) return nullptr;
      return std::unexpected(failure("실행 잠금 파일을 열 수 없음", lock_path_, code));
    }
    write_own_note(lock_file);
    ShowEvents events;
    events.request = ::CreateEventW(nullptr, FALSE, FALSE, name_.c_str());
    events.shown = ::CreateEventW(nullptr, FALSE, FALSE, (name_ + L".shown").c_str());
    events.ending = ::CreateEventW(nullptr, TRUE, FALSE, (name_ + L".ending").c_str());
    if (events.request == nullptr) {
      logger("morvik_platform::instance")
          ->warn("두 번째 실행 요청을 받을 이벤트를 만들지 못함: {}",
                 windows::error_text(::GetLastError()));
    }
    return std::make_unique<WindowsInstanceLock>(lock_file, events, std::move(on_show_));
  }

  std::optional<ShowAnswer> ask_holder() override { return ask_first_copy(name_); }

  std::string holder_note() override { return holder_note_at(lock_path_); }

  std::string end_copy_advice(unsigned long pid) override {
    const std::string process = pid != 0 ? "(PID " + std::to_string(pid) + ")" : "";
    return "그 Morvik이 멈춘 것이면 작업 관리자의 세부 정보 탭에서 morvik.exe" + process +
           "를 끝낸 뒤 Morvik을 다시 시작하세요";
  }

  std::string_view unreachable_places() override {
    return "같은 사용자의 다른 로그온 세션이나 이 데이터 폴더를 함께 쓰는 다른 PC";
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

  void pause(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }

 private:
  std::filesystem::path lock_path_;
  std::wstring name_;
  std::function<ShowAnswer()> on_show_;
};

}  // namespace

std::expected<InstanceClaim, std::string> claim_single_instance(
    const std::filesystem::path& dir, std::function<ShowAnswer()> on_show,
    std::chrono::milliseconds ending_wait) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        "실행 잠금 파일의 폴더를 만들 수 없음: " +
        windows::to_utf8((dir / std::filesystem::path(u8"instance.lock")).wstring()) + " (" +
        ec.message() + ")");
  WindowsInstanceSeat seat(dir, std::move(on_show));
  return claim_with(seat, {.ending = ending_wait});
}

}  // namespace morvik::platform
