// The start-up failure in a message box: the GUI program has no console for its standard error.

#include <stdlib.h>
#include <windows.h>

#include "platform/start_failure.h"
#include "platform/windows/utf16.h"

namespace morvik::platform {

void show_start_failure(std::string_view app_name, std::string_view text) {
  // Should the runtime report an error of its own after this, it goes to standard error, not into
  // a second message box after the one that says what went wrong.
  _set_error_mode(_OUT_TO_STDERR);
  const std::wstring body = windows::to_utf16(text).value_or(L"Morvik could not start.");
  const std::wstring title = windows::to_utf16(app_name).value_or(L"Morvik");
  MessageBoxW(nullptr, body.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace morvik::platform
