// The start-up failure, or what a start did instead, in a message box: the GUI program has no
// console for its standard error.

#include <stdlib.h>
#include <windows.h>

#include "platform/start_failure.h"
#include "platform/windows/utf16.h"

namespace morvik::platform {

namespace {

void show_box(std::string_view app_name, std::string_view text, const wchar_t* fallback,
              UINT icon) {
  const std::wstring body = windows::to_utf16(text).value_or(fallback);
  const std::wstring title = windows::to_utf16(app_name).value_or(L"Morvik");
  MessageBoxW(nullptr, body.c_str(), title.c_str(), MB_OK | icon | MB_SETFOREGROUND);
}

}  // namespace

void show_start_failure(std::string_view app_name, std::string_view text) {
  // Should the runtime report an error of its own after this, it goes to standard error, not into
  // a second message box after the one that says what went wrong.
  _set_error_mode(_OUT_TO_STDERR);
  show_box(app_name, text, L"Morvik could not start.", MB_ICONERROR);
}

void show_start_notice(std::string_view app_name, std::string_view text) {
  show_box(app_name, text, L"Morvik is already running.", MB_ICONINFORMATION);
}

}  // namespace morvik::platform
