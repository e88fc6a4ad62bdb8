// The browser opener on Windows: the system's handler for the URL's scheme, asked through
// ShellExecuteExW with the URL as the one thing to open. No command interpreter sees the URL, so
// none of its characters ("&" between query parameters, "%" of percent-encoding, "^") is split
// off or rewritten on the way.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <objbase.h>

#include "platform/browser_opener.h"
#include "platform/windows/shell_execute.h"
#include "platform/windows/utf16.h"

namespace morvik::platform {

namespace windows {

namespace {

// COM on the calling thread for as long as it lives: a single-threaded apartment of its own, or
// the apartment the thread is already in.
class ComForCall {
 public:
  ComForCall()
      : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComForCall() {
    if (SUCCEEDED(result_)) ::CoUninitialize();  // S_FALSE too: each success is undone once
  }
  ComForCall(const ComForCall&) = delete;
  ComForCall& operator=(const ComForCall&) = delete;

 private:
  HRESULT result_;  // RPC_E_CHANGED_MODE: the thread is in another apartment, which serves
};

class ShellBrowser final : public BrowserOpener {
 public:
  explicit ShellBrowser(ShellExecuteCall call) : call_(std::move(call)) {}

  std::expected<void, std::string> open(std::string_view url) override {
    // Only web pages: a URL of another scheme (or a file path) would start another program.
    if (!(url.starts_with("https://") || url.starts_with("http://")))
      return std::unexpected(std::string("웹 주소가 아님"));
    auto wide = to_utf16(url);
    if (!wide) return std::unexpected(std::string("주소가 올바른 UTF-8이 아님"));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = wide->c_str();
    info.nShow = SW_SHOWNORMAL;
    const ComForCall com;
    if (!call_(info)) return std::unexpected(error_text(::GetLastError()));
    return {};
  }

 private:
  ShellExecuteCall call_;
};

}  // namespace

std::unique_ptr<BrowserOpener> make_shell_browser_opener(ShellExecuteCall call) {
  return std::make_unique<ShellBrowser>(std::move(call));
}

}  // namespace windows

std::unique_ptr<BrowserOpener> make_browser_opener() {
  return windows::make_shell_browser_opener(
      [](SHELLEXECUTEINFOW& info) { return ::ShellExecuteExW(&info) != FALSE; });
}

}  // namespace morvik::platform
