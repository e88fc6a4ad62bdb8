#include "testing/fake_signal_server.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/http.h"
#include "base/json.h"
#include "testing/fake_maker_site.h"

namespace morvik::test {
namespace {

using namespace std::chrono_literals;

class FakeSignalServerTest : public testing::Test {
 protected:
  HttpResponse get(const std::string& target, const std::string& token) {
    HttpRequest r{.url = server.url() + target};
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    auto res = http->send(r);
    EXPECT_TRUE(res) << res.error().message;
    return *res;
  }
  HttpResponse post_token(const Json& body) {
    auto res = http->send(HttpRequest{.method = HttpMethod::Post,
                                      .url = server.url() + "/oauth/token",
                                      .headers = {{"Content-Type", "application/json"}},
                                      .body = body.dump()});
    EXPECT_TRUE(res) << res.error().message;
    return *res;
  }

  FakeSignalServer server;
  std::optional<HttpClient> http{*HttpClient::create({.timeout = 5s})};
};

TEST_F(FakeSignalServerTest, ServesSignedEnvelopesToTheBearerOfTheCurrentToken) {
  const std::string payload = artifact_payload({});
  EXPECT_EQ(get("/v1/artifact/latest?strategy_id=composite_equal_k10", "").status, 401);
  EXPECT_EQ(
      get("/v1/artifact/latest?strategy_id=composite_equal_k10", server.access_token()).status,
      404);
  server.set_artifact("composite_equal_k10", payload);
  auto res = get("/v1/artifact/latest?strategy_id=composite_equal_k10", server.access_token());
  ASSERT_EQ(res.status, 200);
  auto env = parse_json(res.body);
  ASSERT_TRUE(env);
  auto bytes = base64_standard_decode((*env)["payload_b64"].get<std::string>());
  auto sig = base64_standard_decode((*env)["signature_b64"].get<std::string>());
  ASSERT_TRUE(bytes && sig && sig->size() == 64);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), payload);
  EXPECT_TRUE(ed25519_verify_strict(std::span<const uint8_t, 64>(sig->data(), 64), *bytes,
                                    server.signer().public_key()));

  server.expire_access_token(403);
  EXPECT_EQ(
      get("/v1/artifact/latest?strategy_id=composite_equal_k10", server.access_token()).status,
      403);
  const std::string old = server.access_token();
  auto refreshed =
      post_token({{"grant_type", "refresh_token"}, {"refresh_token", server.refresh_token()}});
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(get("/v1/artifact/latest?strategy_id=composite_equal_k10", old).status, 401);
  EXPECT_EQ(
      get("/v1/artifact/latest?strategy_id=composite_equal_k10", server.access_token()).status,
      200);

  server.script_reply("/v1/artifact/latest", SignalReply{502, "bad gateway", "text/plain"}, 2);
  EXPECT_EQ(get("/v1/artifact/latest", "").status, 502);
  EXPECT_EQ(get("/v1/artifact/latest", "").status, 502);
  EXPECT_EQ(get("/v1/artifact/latest", "").status, 401) << "the fault was for two requests";
}

TEST_F(FakeSignalServerTest, AuthorizationCodeNeedsTheMatchingVerifier) {
  const std::string verifier(64, 'v');
  const std::string challenge = base64_url_nopad(sha256(verifier));
  const std::string redirect = "http://127.0.0.1:5/callback";
  EXPECT_EQ(get("/oauth/authorize?redirect_uri=" + url_encode("http://evil.example/") +
                    "&code_challenge=" + challenge + "&state=s",
                "")
                .status,
            400);
  auto page = get("/oauth/authorize?redirect_uri=" + url_encode(redirect) +
                      "&code_challenge=" + challenge + "&state=st%2B",
                  "");
  ASSERT_EQ(page.status, 302);
  const std::string location = page.header("location");
  ASSERT_TRUE(location.starts_with(redirect + "?state=st%2B&code=")) << location;
  const std::string code = location.substr(location.find("code=") + 5);

  Json grant = {{"grant_type", "authorization_code"},
                {"code", code},
                {"code_verifier", std::string(64, 'w')},
                {"redirect_uri", redirect}};
  EXPECT_EQ(post_token(grant).status, 400) << "wrong verifier (and the code is spent)";

  page = get("/oauth/authorize?redirect_uri=" + url_encode(redirect) +
                 "&code_challenge=" + challenge + "&state=s",
             "");
  grant["code"] = page.header("location").substr(page.header("location").find("code=") + 5);
  grant["code_verifier"] = verifier;
  auto ok = post_token(grant);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ((*parse_json(ok.body))["access_token"], server.access_token());
  EXPECT_EQ(post_token(grant).status, 400) << "a code is good for one exchange";
  EXPECT_EQ(server.token_requests(), 3);
}

TEST(FakeMakerSiteTest, AnswersTheAddressEcho) {
  FakeMakerSite site;
  auto http = HttpClient::create({.timeout = 5s});
  auto res = http->send(HttpRequest{.url = site.url() + "/api/myip"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ip":"203.0.113.7"})");
  site.set_myip_reply(429, "slow down");
  res = http->send(HttpRequest{.url = site.url() + "/api/myip"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(site.requests().size(), 2u);
}

}  // namespace
}  // namespace morvik::test
