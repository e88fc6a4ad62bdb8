#pragma once
// The maker's site as the self-update facility sees it, on the loopback interface: the feed
// "/dl/app/{target}-{arch}/latest.json" and the package "/pkg/morvik", each answer scriptable
// (status, body, a redirect, a feed that never answers, a package cut short), and a count of the
// requests.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "testing/loopback_server.h"

namespace morvik::test {

class FakeUpdateSite {
 public:
  FakeUpdateSite();
  ~FakeUpdateSite();
  FakeUpdateSite(const FakeUpdateSite&) = delete;
  FakeUpdateSite& operator=(const FakeUpdateSite&) = delete;

  std::string url() const { return server_.url(); }
  // The feed endpoint with its placeholders unfilled, as the configuration holds it.
  std::string endpoint() const { return url() + "/dl/app/{{target}}-{{arch}}/latest.json"; }

  // A feed offering `version` at /pkg/morvik with `signature` (a .minisig text; a real release's
  // names its version and target in the trusted comment, MinisignSigner::sign_release).
  void offer(const std::string& version, const std::string& signature);

  // Everything below is read by the handlers under `mutex`.
  std::mutex mutex;
  int feed_status = 200;
  std::string feed_body;
  std::string package;
  size_t truncate_at = std::string::npos;  // send only this many bytes of the package, then drop
  bool hang_feed = false;                  // the feed never answers (until the site goes)
  std::string redirect_to;                 // the feed answers 302 to this address
  std::vector<std::string> feed_requests;  // the "{target}-{arch}" of each feed request
  std::atomic<int> package_requests{0};    // read by tests while the server thread counts

 private:
  std::condition_variable released_;
  LoopbackServer server_;
};

}  // namespace morvik::test
