// The browser opener on Windows: the system's handler for the URL's scheme, asked through
// ShellExecuteExW with the URL as the one thing to open. No command interpreter sees the URL, so
// none of its characters ("&" between query parameters, "%" of percent-encoding, "^") is split
// off or rewritten on the way.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <shellapi.h>

#include "platform/browser_opener.h"
#include "platform/windows/utf16.h"

namespace morvik::platform {

namespace {

class ShellBrowser final : public BrowserOpener {
 public:
  std::expected<void, std::string> open(std::string_view url) override {
    // Only web pages: a URL of another scheme (or a file path) would start another program.
    if (!(url.starts_with("https://") || url.starts_with("http://")))
      return std::unexpected(std::string("웹 주소가 아님"));
    auto wide = windows::to_utf16(url);
    if (!wide) return std::unexpected(std::string("주소가 올바른 UTF-8이 아님"));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = wide->c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return std::unexpected(windows::error_text(::GetLastError()));
    return {};
  }
};

}  // namespace

std::unique_ptr<BrowserOpener> make_browser_opener() { return std::make_unique<ShellBrowser>(); }

}  // namespace morvik::platform
