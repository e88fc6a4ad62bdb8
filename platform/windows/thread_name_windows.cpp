// Thread names through SetThreadDescription (Windows 10 1607 and later), looked up at run time
// so that the program still starts where it is missing.

#include <windows.h>

#include "platform/thread_name.h"
#include "platform/windows/utf16.h"

namespace morvik::platform {

void set_current_thread_name(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    return reinterpret_cast<SetDescription>(reinterpret_cast<void*>(proc));
  }();
  if (!set_description) return;
  auto wide = windows::to_utf16(name);
  if (!wide) return;
  set_description(::GetCurrentThread(), wide->c_str());
}

}  // namespace morvik::platform
