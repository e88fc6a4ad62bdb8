#pragma once
// A browser opener for tests: it records every URL it is asked to open and can be told to fail.
// When following is on it also acts like a browser that goes to the page: on a thread of its own
// it GETs the URL and, when the answer is a redirect, GETs the redirect's target, as a browser
// does with the login page's redirect to the loopback callback.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser_opener.h"

namespace morvik::platform::test {

class FakeBrowser final : public BrowserOpener {
 public:
  FakeBrowser() = default;
  ~FakeBrowser() override;  // joins the page visits still running
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  std::expected<void, std::string> open(std::string_view url) override;

  // From now on every open fails with this text (nullopt: succeeds again).
  void fail_with(std::optional<std::string> text);
  // Visit each opened page (and one redirect from it).
  void follow(bool on);

  std::vector<std::string> opened() const;
  // The status of the last page a visit reached (0 while none has ended, or when the request
  // failed), and that page's body.
  uint16_t last_status() const;
  std::string last_body() const;
  // Waits until every visit started so far has ended.
  void wait_visits();

 private:
  void visit(std::string url);

  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
  bool follow_ = false;
  uint16_t last_status_ = 0;
  std::string last_body_;
  std::vector<std::thread> visits_;
};

}  // namespace morvik::platform::test
