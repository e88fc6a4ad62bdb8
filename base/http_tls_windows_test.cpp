// Orders through their own connection over TLS on Windows (curl on Schannel), against a loopback
// TLS peer of the test's own: http_tls_windows_peer.py, which CTest runs around this program (the
// program's emulator in base/CMakeLists.txt). The peer gives its three ports and the file of its
// certificate authority in the environment.
//
// Under wine two things differ from Windows and are set so here: the authority is given as the
// client's CA file (wine's Schannel verifies nothing against its own certificate store, so only
// curl's own check against the file refuses a peer), and the peer is named `localhost`, since
// curl's name check on Schannel does not match a certificate to an IP address.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/http.h"

namespace morvik {
namespace {

struct Peer {
  int good = 0, other = 0, untrusted = 0;
  std::string ca_file;
};

Peer peer() {
  Peer p;
  const char* ports = std::getenv("MORVIK_TLS_PEER_PORTS");
  const char* ca = std::getenv("MORVIK_TLS_PEER_CA");
  if (ports == nullptr || ca == nullptr) return p;
  std::istringstream(ports) >> p.good >> p.other >> p.untrusted;
  p.ca_file = ca;
  return p;
}

std::string origin(int port) { return "https://localhost:" + std::to_string(port); }

HttpClientOptions options(const Peer& p) {
  return {.timeout = std::chrono::seconds(20), .ca_file = p.ca_file};
}

HttpRequest order(int port, const std::string& path) {
  return {.method = HttpMethod::Post,
          .url = origin(port) + path,
          .headers = {{"Content-Type", "application/json"}, {"OK-ACCESS-KEY", "k-1"}},
          .body = R"({"sz":"1"})"};
}

class SingleUseConnectionOverSchannel : public testing::Test {
 protected:
  void SetUp() override {
    peer_ = peer();
    ASSERT_GT(peer_.good, 0) << "no TLS peer: run through CTest (base/http_tls_windows_peer.py)";
  }
  Peer peer_;
};

// Every framing of the reply is read to its last byte over Schannel's records, and the kept GET
// connection beside the orders stays one connection.
TEST_F(SingleUseConnectionOverSchannel, PlacesOrdersAndReadsEveryReplyWhole) {
  auto kept = HttpClient::create(options(peer_));
  ASSERT_TRUE(kept.has_value());
  auto first_get = kept->send({.url = origin(peer_.good) + "/get"});
  ASSERT_TRUE(first_get.has_value()) << first_get.error().message;
  EXPECT_EQ(first_get->status, 200);
  const std::string kept_connection = first_get->body.substr(0, first_get->body.find(" request"));

  std::string large;
  for (size_t i = 0; i < (size_t{1} << 20); ++i) large.push_back(static_cast<char>((i * 7) % 251));
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/order", std::string(R"(placed {"sz":"1"} )") + std::string(3000, '.') + "end"},
      {"/chunked", "first,second," + std::string(5000, 'x') + ",last"},
      {"/large", large},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto connection = SingleUseConnection::open(origin(peer_.good), options(peer_));
    auto r = connection.send(order(peer_.good, k.path));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->body_error);
    EXPECT_EQ(r->body.size(), k.body.size());
    EXPECT_TRUE(r->body == k.body) << "the body differs";

    auto get = kept->send({.url = origin(peer_.good) + "/get"});
    ASSERT_TRUE(get.has_value()) << get.error().message;
    EXPECT_TRUE(get->body.starts_with(kept_connection + " request")) << get->body;
  }
}

// A certificate for another name, or one from an authority the client was not given, ends the
// connection before the request goes out, on the order's connection as on the kept one.
TEST_F(SingleUseConnectionOverSchannel, RefusesACertificateForAnotherNameOrFromAStranger) {
  for (auto [name, port] :
       {std::pair{"another name", peer_.other}, std::pair{"untrusted", peer_.untrusted}}) {
    SCOPED_TRACE(name);
    auto r = SingleUseConnection::open(origin(port), options(peer_)).send(order(port, "/order"));
    ASSERT_FALSE(r.has_value()) << "status " << r->status;
    EXPECT_NE(r.error().message.find("schannel"), std::string::npos) << r.error().message;
    auto kept = HttpClient::create(options(peer_));
    ASSERT_TRUE(kept.has_value());
    auto get = kept->send({.url = origin(port) + "/get"});
    ASSERT_FALSE(get.has_value()) << "status " << get->status;
    EXPECT_NE(get.error().message.find("schannel"), std::string::npos) << get.error().message;
  }
  // The control: the same requests to the peer with the right certificate go through.
  auto ok = SingleUseConnection::open(origin(peer_.good), options(peer_))
                .send(order(peer_.good, "/order"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
}

}  // namespace
}  // namespace morvik
