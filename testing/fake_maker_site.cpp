#include "testing/fake_maker_site.h"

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
  server_.http().Get(".*", handle);
  server_.http().Post(".*", handle);
  server_.start("fake maker site");
}

FakeMakerSite::~FakeMakerSite() { server_.stop(); }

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
