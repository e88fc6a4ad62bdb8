#include "testing/fake_maker_site.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

namespace morvik::testing {

FakeMakerSite::FakeMakerSite() {
  const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    log_.push_back(MakerSiteRequest{req.method, req.target, req.get_header_value("Authorization")});
    if (req.path != "/api/myip") {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = status_;
    res.set_content(body_, "application/json");
  };
  server_.Get(".*", handle);
  server_.Post(".*", handle);
  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake maker site: cannot bind 127.0.0.1");
  port_ = static_cast<uint16_t>(port);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the accept loop has started would not end it: wait until it runs.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMakerSite::~FakeMakerSite() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeMakerSite::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeMakerSite::set_myip_reply(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<MakerSiteRequest> FakeMakerSite::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace morvik::testing
