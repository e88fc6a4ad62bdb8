// A thread with a stack of its own size on Windows: the size is reserved (not committed) for the
// new thread, which is waited for at once.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <process.h>

#include <cerrno>
#include <cstring>

#include "platform/stack_thread.h"
#include "platform/windows/utf16.h"

namespace morvik::platform {

namespace {

unsigned __stdcall thread_main(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(size_t stack_bytes,
                                                          std::function<void()> body) {
  if (stack_bytes > UINT_MAX) return std::unexpected("스레드 스택 크기가 너무 큼");
  // _beginthreadex, not CreateThread: the C runtime's per-thread state is set up for the body.
  const uintptr_t thread =
      ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), thread_main, &body,
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    const DWORD code = ::GetLastError();
    return std::unexpected(code != 0 ? windows::error_text(code) : std::strerror(errno));
  }
  const HANDLE handle = reinterpret_cast<HANDLE>(thread);
  ::WaitForSingleObject(handle, INFINITE);
  ::CloseHandle(handle);
  return {};
}

}  // namespace morvik::platform
