#include "testing/fake_maker_site.h"

namespace morvik::test {

FakeMakerSite::FakeMakerSite() {
  const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    log_.push_back(MakerSiteRequest{req.method, req.target, req.get_header_value("Authorization")});
    if (req.path == "/api/myip") {
      res.status = status_;
      res.set_content(body_, "application/json");
    } else if (req.path == "/guide/okx") {
      res.status = 200;
      res.set_content("<!doctype html><title>OKX API key guide</title><p>guide</p>",
                      "text/html; charset=utf-8");
    } else if (req.path.starts_with("/dl/app/")) {
      res.status = update_status_;
      if (!update_body_.empty()) res.set_content(update_body_, "application/json");
    } else {
      res.status = 404;
      res.set_content("not found", "text/plain");
    }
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

void FakeMakerSite::set_update_reply(int status, std::string body) {
  std::lock_guard lock(mu_);
  update_status_ = status;
  update_body_ = std::move(body);
}

std::vector<MakerSiteRequest> FakeMakerSite::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace morvik::test
