#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "base/http.h"
#include "testing/loopback_server.h"

namespace morvik {
namespace {

// A loopback server on an OS-picked port, stopped when the fixture ends.
class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    auto& http = server_.http();
    http.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      ++server_hits_;
      std::string order;
      for (const auto& [k, v] : req.headers)
        if (k.starts_with("X-")) order += k + "=" + v + ";";
      res.set_content(order, "text/plain");
    });
    http.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, "application/json");
    });
    http.Get("/redirect",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10000, 'x'), "text/plain");
    });
    http.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content(std::string(10000, 'x'), "text/plain");
    });
    http.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      res.set_content("late", "text/plain");
    });
    server_.start("http test server");
  }
  std::string url(const std::string& path) const { return server_.url() + path; }
  HttpClient client(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                    size_t cap = 1 << 20) {
    return HttpClient::create({.timeout = timeout, .max_body_bytes = cap}).value();
  }

  morvik::test::LoopbackServer server_;
  std::atomic<size_t> server_hits_{0};
};

TEST_F(HttpClientTest, SendsHeadersAndBodyAndReportsAnyStatus) {
  auto c = client();
  auto r = c.send({.method = HttpMethod::Get,
                   .url = url("/hello"),
                   .headers = {{"X-One", "1"}, {"X-Two", "2"}}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "X-One=1;X-Two=2;");
  EXPECT_EQ(r->header("content-type"), "text/plain");

  auto p = c.send({.method = HttpMethod::Post, .url = url("/echo"), .body = R"({"a":1})"});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->status, 201);
  EXPECT_EQ(p->body, R"({"a":1})");
}

TEST_F(HttpClientTest, NeverFollowsRedirects) {
  auto r = client().send({.url = url("/redirect")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
}

// A body past the cap is cut there, and the answer still carries the server's status: callers
// decide by the status first and read the body only where they need it.
TEST_F(HttpClientTest, CapsTheBodyButKeepsTheStatus) {
  struct Case {
    std::string path;
    int status;
    size_t cap;
    bool cut;
  } cases[] = {
      {"/big", 200, 1000, true},       {"/sized/401", 401, 1000, true},
      {"/sized/404", 404, 1000, true}, {"/sized/429", 429, 1000, true},
      {"/sized/500", 500, 1000, true}, {"/big", 200, 10000, false},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " cap " + std::to_string(k.cap));
    auto r = client(std::chrono::seconds(5), k.cap).send({.url = url(k.path)});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body_error.has_value(), k.cut);
    if (k.cut) {
      EXPECT_NE(r->body_error->find("1000"), std::string::npos);
      EXPECT_EQ(r->body, std::string(1000, 'x')) << "what fits is kept";
    } else {
      EXPECT_EQ(r->body.size(), 10000u);
    }
  }
  // The client is usable afterwards.
  auto after = c.send({.url = url("/hello")});
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->status, 200);
}

// A header value that would end its line early is refused before anything is sent, whoever the
// caller is; the error names the header, never its value (which may be a key).
TEST_F(HttpClientTest, RefusesHeadersThatWouldSplitTheirLine) {
  struct Case {
    std::string name;
    std::string value;
    std::string error_part;
  } cases[] = {
      {"X-Key", "abc\r\nX-Injected: 1", "X-Key"},
      {"X-Key", "abc\nX-Injected: 1", "X-Key"},
      {"X-Key", "abc\rdef", "X-Key"},
      {"X-Key", std::string("abc\0def", 7), "X-Key"},
      {"X-Bad\r\nX-Injected", "1", "이름"},
      {"X-Colon:", "1", "이름"},
      {"", "1", "이름"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t before = server_hits_.load();
    auto r =
        c.send({.method = HttpMethod::Get, .url = url("/hello"), .headers = {{k.name, k.value}}});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(k.error_part), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("abc"), std::string::npos) << "the value is never quoted";
    EXPECT_EQ(server_hits_.load(), before) << "nothing was sent";
  }
  // Blanks and tabs inside a value are fine.
  auto ok = c.send({.url = url("/hello"), .headers = {{"X-One", "a b\tc"}}});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->body, "X-One=a b\tc;");
}

TEST_F(HttpClientTest, TimesOut) {
  auto r = client(std::chrono::milliseconds(200)).send({.url = url("/slow")});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(HttpClientTest, RefusedConnectionIsAnError) {
  server_.stop();
  auto r = client().send({.url = url("/hello")});
  EXPECT_FALSE(r.has_value());
}

TEST(UrlEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(url_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace morvik
