#include "testing/fake_update_site.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"

namespace morvik::test {

FakeUpdateSite::FakeUpdateSite() {
  server_.http().Get(R"(/dl/app/([^/]+)/latest.json)",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       std::unique_lock lock(mutex);
                       feed_requests.push_back(req.matches[1]);
                       if (hang_feed) {
                         released_.wait(lock, [this] { return !hang_feed; });
                         return;
                       }
                       if (!redirect_to.empty()) {
                         res.status = 302;
                         res.set_header("Location", redirect_to);
                         return;
                       }
                       res.status = feed_status;
                       res.set_content(feed_body, "application/json");
                     });
  server_.http().Get("/pkg/morvik", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    ++package_requests;
    const std::string body = package;
    const size_t cut = truncate_at;
    if (cut == std::string::npos) {
      res.set_content(body, "application/octet-stream");
      return;
    }
    // Promise the whole package, send part of it, then drop the connection.
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= cut) return false;
                               sink.write(body.data() + offset, cut - offset);
                               return true;
                             });
  });
  server_.start("fake update site");
}

FakeUpdateSite::~FakeUpdateSite() {
  {
    std::lock_guard lock(mutex);
    hang_feed = false;
  }
  released_.notify_all();
  server_.stop();
}

void FakeUpdateSite::offer(const std::string& version, const std::string& signature) {
  std::lock_guard lock(mutex);
  feed_body = nlohmann::json{{"version", version},
                             {"notes", "fixes"},
                             {"pub_date", "2026-12-01T00:00:00Z"},
                             {"url", url() + "/pkg/morvik"},
                             {"signature", base64_standard(as_bytes(signature))}}
                  .dump();
}

}  // namespace morvik::test
