#pragma once
// A fake of the maker's web site on the loopback interface: the address-echo endpoint
// GET /api/myip with a scriptable answer, the exchange-setup guide page /guide/okx, the update
// feed under /dl/app/ (204, no update, until told otherwise), and a log of the requests.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testing/loopback_server.h"

namespace morvik::test {

// One request as the site received it.
struct MakerSiteRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string authorization;
};

class FakeMakerSite {
 public:
  // Serves on 127.0.0.1 on a port the system picks; answers {"ip":"203.0.113.7"} until told
  // otherwise.
  FakeMakerSite();
  ~FakeMakerSite();
  FakeMakerSite(const FakeMakerSite&) = delete;
  FakeMakerSite& operator=(const FakeMakerSite&) = delete;

  uint16_t port() const { return server_.port(); }
  std::string url() const { return server_.url(); }  // "http://127.0.0.1:{port}"

  // The answer of /api/myip from now on.
  void set_myip_reply(int status, std::string body);
  // The answer of every update-feed request from now on.
  void set_update_reply(int status, std::string body);

  std::vector<MakerSiteRequest> requests() const;

 private:
  LoopbackServer server_;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"ip":"203.0.113.7"})";
  int update_status_ = 204;
  std::string update_body_;
  std::vector<MakerSiteRequest> log_;
};

}  // namespace morvik::test
