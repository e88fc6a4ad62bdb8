#pragma once
// Opening a web page in the user's default browser. On Linux it is `xdg-open URL` started with an
// argument vector (never through a shell), on Windows the system's URL handler in a form that no
// command interpreter splits or interprets. An interface, so tests can record or follow the pages
// opened instead (platform/testing).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace morvik::platform {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Starts the browser on the URL without waiting for it. The URL reaches it whole, every query
  // parameter included. Success means only that the browser's launcher was started; the error is
  // the system's text.
  virtual std::expected<void, std::string> open(std::string_view url) = 0;
};

// The opener of the platform this program was built for. Each platform's file defines it.
std::unique_ptr<BrowserOpener> make_browser_opener();

}  // namespace morvik::platform
