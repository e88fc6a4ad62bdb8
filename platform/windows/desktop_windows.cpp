// The window of the Windows program would be a WebView2 page host, which this build does not
// have: asking for the desktop framework fails with a sentence that says so, and the program ends
// as it does whenever its framework cannot start.

#include "platform/desktop.h"

namespace morvik::platform {

std::expected<std::unique_ptr<Desktop>, std::string> make_desktop(DesktopSpec) {
  return std::unexpected(
      "이 Windows 빌드에는 창을 그리는 페이지 호스트(WebView2)가 없어 창을 띄울 수 없음");
}

}  // namespace morvik::platform
