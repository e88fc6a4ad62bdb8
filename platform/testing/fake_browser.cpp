/*
 * Records each URL handed to open and, with following on, fetches it on a separate thread whose
 * final status and body replace the previous result. The mutex guards the settings, the record and
 * the results, and is not held during a request. Callers wait for the visits before reading the
 * results.
 */
#include "platform/testing/fake_browser.h"

#include <chrono>
#include <utility>

#include "base/http.h"

namespace morvik::platform::test {

FakeBrowser::~FakeBrowser() { wait_visits(); }

std::expected<void, std::string> FakeBrowser::open(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  if (failure_) return std::unexpected(*failure_);
  if (follow_) visits_.emplace_back([this, u = std::string(url)] { visit(u); });
  return {};
}

void FakeBrowser::visit(std::string url) {
  auto http = HttpClient::create({.timeout = std::chrono::milliseconds(10000)});
  uint16_t status = 0;
  std::string body;
  if (http) {
    auto page = http->send({.method = HttpMethod::Get, .url = url});
    // If the first answer is 302 and its target answers 200, 200 is what gets stored; a failed
    // second request stores 0.
    if (page && page->status >= 300 && page->status < 400 && !page->header("location").empty()) {
      page = http->send({.method = HttpMethod::Get, .url = page->header("location")});
    }
    if (page) {
      status = page->status;
      body = page->body;
    }
  }
  std::lock_guard lock(mutex_);
  last_status_ = status;
  last_body_ = std::move(body);
}

void FakeBrowser::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

void FakeBrowser::follow(bool on) {
  std::lock_guard lock(mutex_);
  follow_ = on;
}

std::vector<std::string> FakeBrowser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

uint16_t FakeBrowser::last_status() const {
  std::lock_guard lock(mutex_);
  return last_status_;
}

std::string FakeBrowser::last_body() const {
  std::lock_guard lock(mutex_);
  return last_body_;
}

void FakeBrowser::wait_visits() {
  std::vector<std::thread> visits;
  {
    std::lock_guard lock(mutex_);
    visits.swap(visits_);
  }
  // Joined without the lock, since each visit takes it to store its result and would otherwise
  // never finish.
  for (auto& t : visits) t.join();
}

}  // namespace morvik::platform::test
