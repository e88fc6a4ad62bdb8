#pragma once
// The browser opener of Windows over the call that hands the URL to the system
// (ShellExecuteExW), which tests replace. ShellExecuteExW may hand the URL to a handler that uses
// COM, so the call is made with COM initialised on the calling thread (a single-threaded
// apartment for the call, or the one the thread already has); the opener is used from the
// command thread, where nothing else initialises it. Windows platform files only.

#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include <functional>
#include <memory>

#include "platform/browser_opener.h"

namespace morvik::platform::windows {

// Hands `info` to the system; false with the thread's last error set when it fails.
using ShellExecuteCall = std::function<bool(SHELLEXECUTEINFOW& info)>;

std::unique_ptr<BrowserOpener> make_shell_browser_opener(ShellExecuteCall call);

}  // namespace morvik::platform::windows
