#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/http.h"
#include "platform/sockets.h"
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

// --- A connection of its own for one request ---

// A server that plays each connection it accepts by a script, byte by byte, one after another,
// and counts them.
class ScriptedServer {
 public:
  using Script = std::function<void(const platform::Socket&)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    platform::start_sockets();
    listener_ = std::move(*platform::listen_on_loopback(0, 8));
    port_ = *platform::local_port(listener_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() { stop(); }
  // Ends the accept loop once the connection in hand is played out.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

  // Everything up to the end of the request's head and its Content-Length, or until the peer
  // stops sending or half a second passes without a byte.
  static std::string read_request(const platform::Socket& s) {
    std::string in;
    std::array<char, 4096> buf;
    for (;;) {
      const size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        if (in.size() >= head + 4 + length) return in;
      }
      auto ready = platform::wait_for_socket(s, platform::SocketEvent::Readable,
                                             std::chrono::milliseconds(500));
      if (!ready || !*ready) return in;
      auto n = platform::receive_some(s, buf);
      if (!n) {
        if (n.error().again) continue;
        return in;
      }
      if (*n == 0) return in;
      in.append(buf.data(), *n);
    }
  }
  // False when the peer has gone.
  static bool send_all(const platform::Socket& s, std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = platform::send_some(s, bytes);
      if (!n && n.error().again) {
        (void)platform::wait_for_socket(s, platform::SocketEvent::Writable,
                                        std::chrono::milliseconds(500));
        continue;
      }
      if (!n || *n == 0) return false;
      bytes.remove_prefix(*n);
    }
    return true;
  }

 private:
  void run() {
    while (!stop_) {
      auto ready = platform::wait_for_socket(listener_, platform::SocketEvent::Readable,
                                             std::chrono::milliseconds(50));
      if (!ready || !*ready) continue;
      auto s = platform::accept_connection(listener_);
      if (!s) continue;
      ++connections_;
      script_(*s);
    }
  }

  Script script_;
  platform::Socket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::atomic<int> connections_{0};
};

// Reads the request, answers with the bytes, and closes.
ScriptedServer::Script answer(std::string reply) {
  return [reply](const platform::Socket& s) {
    ScriptedServer::read_request(s);
    ScriptedServer::send_all(s, reply);
  };
}

// Reads the request, then sends `first` and `again` over and over until the client goes or
// `limit` passes, `pause` between two sends.
ScriptedServer::Script endless(std::string first, std::string again,
                               std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                               std::chrono::milliseconds limit = std::chrono::seconds(12)) {
  return [=](const platform::Socket& s) {
    ScriptedServer::read_request(s);
    const auto until = std::chrono::steady_clock::now() + limit;
    if (!ScriptedServer::send_all(s, first)) return;
    while (std::chrono::steady_clock::now() < until) {
      if (!ScriptedServer::send_all(s, again)) return;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  };
}

// Holds the connection without a byte until the client closes it or `limit` passes.
ScriptedServer::Script silent(std::chrono::milliseconds limit) {
  return [=](const platform::Socket& s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::array<char, 4096> buf;
    while (std::chrono::steady_clock::now() < until) {
      auto ready = platform::wait_for_socket(s, platform::SocketEvent::Readable,
                                             std::chrono::milliseconds(20));
      if (!ready) return;
      if (!*ready) continue;
      auto n = platform::receive_some(s, buf);
      if ((!n && !n.error().again) || (n && *n == 0)) return;
    }
  };
}

std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

HttpRequest order_request(const std::string& base_url) {
  return {.method = HttpMethod::Post,
          .url = base_url + "/api/order?x=1",
          .headers = {{"Content-Type", "application/json"}, {"X-Key", "k-1"}},
          .body = R"({"sz":"1"})"};
}

SingleUseConnection open_to(const std::string& url, size_t cap = 1 << 20,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return SingleUseConnection::open(url, {.timeout = timeout, .max_body_bytes = cap});
}

// The request goes out as written here, once, and the reply is read however the server frames it.
TEST(SingleUseConnectionTest, SendsTheRequestOnceAndReadsEveryFramingOfTheReply) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", 200, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\nhel\r\n2\r\nlo\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "hello"},
      {"to the end", "HTTP/1.1 503 Busy\r\nConnection: close\r\n\r\nbusy", 503, "busy"},
      {"interim first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201,
       "ok"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string seen;
    ScriptedServer server([&](const platform::Socket& s) {
      seen = ScriptedServer::read_request(s);
      ScriptedServer::send_all(s, k.reply);
    });
    auto connection = open_to(server.url());
    auto r = connection.send(order_request(server.url()));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    EXPECT_FALSE(r->body_error);
    if (std::string_view(k.name) == "length") {
      EXPECT_EQ(r->header("x-a"), "1");
      EXPECT_EQ(seen, "POST /api/order?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                          server.url().substr(server.url().rfind(':') + 1) +
                          "\r\nContent-Type: application/json\r\nX-Key: k-1\r\n"
                          "Content-Length: 10\r\nConnection: close\r\n\r\n{\"sz\":\"1\"}");
    }
    // The connection carried its one request: it sends no other.
    auto again = connection.send(order_request(server.url()));
    EXPECT_FALSE(again.has_value());
  }
}

// However the connection fails, the request has gone out at most once and nothing opens another
// connection for it: the failure is the caller's to judge.
TEST(SingleUseConnectionTest, AConnectionThatFailsIsAnErrorAndNeverAnotherAttempt) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
    bool peer_first = false;  // the request is sent once the server has acted
  } cases[] = {
      {"closed before the request", [](const platform::Socket&) {}, std::chrono::seconds(5), true},
      // Bytes that came before the request went out answer nothing: an order read back later, never
      // a reply taken for it.
      {"a reply before the request",
       [](const platform::Socket& s) {
         ScriptedServer::send_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
         ScriptedServer::read_request(s);
       },
       std::chrono::seconds(5), true},
      {"a chunk size written 0x5",
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n")},
      {"a chunk size with text after it",
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 x\r\nhello\r\n0\r\n\r\n")},
      // A bare line feed must not fold the header after it into the one before.
      {"a bare line feed between headers",
       answer("HTTP/1.1 200 OK\r\nX-A: 1\nContent-Length: 2\r\n\r\nokAND MORE")},
      {"a bare line feed ending the head", answer("HTTP/1.1 200 OK\r\nContent-Length: 2\n\nok")},
      {"a bare carriage return in a header",
       answer("HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 2\r\n\r\nokAND MORE")},
      {"closed after reading it",
       [](const platform::Socket& s) { ScriptedServer::read_request(s); }, std::chrono::seconds(5)},
      {"closed within the head", answer("HTTP/1.1 200 OK\r\nContent-Le"), std::chrono::seconds(5)},
      {"closed within the body", answer("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhal"),
       std::chrono::seconds(5)},
      {"closed within a chunk",
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhal"),
       std::chrono::seconds(5)},
      {"no status line", answer("hello\r\n\r\n"), std::chrono::seconds(5)},
      {"no answer in time",
       [](const platform::Socket& s) {
         ScriptedServer::read_request(s);
         std::this_thread::sleep_for(std::chrono::milliseconds(600));
       },
       std::chrono::milliseconds(200)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer server(k.script);
    auto connection = open_to(server.url(), 1 << 20, k.timeout);
    if (k.peer_first) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto r = connection.send(order_request(server.url()));
    EXPECT_FALSE(r.has_value()) << "read as a reply: status " << r->status << ", body " << r->body;
    if (!r) {
      EXPECT_FALSE(r.error().message.empty());
    }
    server.stop();
    EXPECT_EQ(server.connections(), 1) << "one connection, never a second one";
  }
}

// The time-out holds from the moment the request is sent to the end of the reply, whatever the
// server sends meanwhile and however fast: interim replies or trailer lines without end, or a
// reply one byte at a time.
TEST(SingleUseConnectionTest, TheTimeOutHoldsWhateverTheServerSends) {
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    ScriptedServer::Script script;
  } cases[] = {
      {"interim replies without end", endless("", repeated("HTTP/1.1 100 Continue\r\n\r\n", 4096))},
      {"interim replies with headers without end",
       endless("", repeated("HTTP/1.1 102 Processing\r\nX-Wait: 1\r\n\r\n", 1024))},
      {"a trailer without end", endless(chunked_head + "0\r\n", repeated("X-T: 1\r\n", 4096))},
      {"a head one byte every 200 ms",
       endless("HTTP/1.1 200 OK\r\n", "X", std::chrono::milliseconds(200))},
      {"a body one byte every 200 ms", endless("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n",
                                               "x", std::chrono::milliseconds(200))},
  };
  const auto timeout = std::chrono::milliseconds(1500);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer server(k.script);
    auto connection = open_to(server.url(), 1 << 20, timeout);
    const auto start = std::chrono::steady_clock::now();
    auto r = connection.send(order_request(server.url()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.has_value()) << "status " << r->status;
    // The bound leaves room for a loaded machine; the fault it catches held the call 3 to 13 times
    // the time-out.
    EXPECT_LT(took, timeout + std::chrono::milliseconds(1000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

// A connection dropped while it is still being made (here: a TLS handshake the server never
// answers) is stopped at once, not left to run out its time-out.
TEST(SingleUseConnectionTest, DroppingAConnectionUnderWayStopsIt) {
  ScriptedServer server(silent(std::chrono::seconds(12)));
  const std::string url = "https://127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1);
  std::optional<SingleUseConnection> connection;
  connection.emplace(open_to(url, 1 << 20, std::chrono::seconds(8)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the handshake is under way
  const auto start = std::chrono::steady_clock::now();
  connection.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  server.stop();
  EXPECT_EQ(server.connections(), 1);
}

TEST(SingleUseConnectionTest, CapsTheBodyButKeepsTheStatus) {
  for (const char* framing : {"Content-Length: 100\r\n", "Transfer-Encoding: chunked\r\n", ""}) {
    SCOPED_TRACE(framing);
    const std::string body(100, 'x');
    const bool chunked = std::string_view(framing).starts_with("Transfer");
    ScriptedServer server(answer(std::string("HTTP/1.1 429 Too Many\r\n") + framing + "\r\n" +
                                 (chunked ? "64\r\n" + body + "\r\n0\r\n\r\n" : body)));
    auto r = open_to(server.url(), 40).send(order_request(server.url()));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->body, std::string(40, 'x'));
    ASSERT_TRUE(r->body_error);
    EXPECT_NE(r->body_error->find("40"), std::string::npos);
  }
}

// A header that would split its line, or a request for another origin, is refused before a byte
// goes out; so is every request when nothing listens.
TEST(SingleUseConnectionTest, RefusesWhatCannotBeSentAsGiven) {
  std::string seen = "unset";
  ScriptedServer server([&](const platform::Socket& s) { seen = ScriptedServer::read_request(s); });
  HttpRequest split = order_request(server.url());
  split.headers.emplace_back("X-Key", "abc\r\nX-Injected: 1");
  auto r = open_to(server.url()).send(split);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find("abc"), std::string::npos) << "the value is never quoted";

  auto elsewhere = open_to(server.url()).send(order_request("http://127.0.0.1:1"));
  EXPECT_FALSE(elsewhere.has_value());
  server.stop();
  // Each refusal may come before its connection is even taken: at most one connection each.
  EXPECT_LE(server.connections(), 2);
  EXPECT_EQ(seen, server.connections() > 0 ? "" : "unset") << "nothing was sent";

  std::string closed_url;
  {
    ScriptedServer gone(answer(""));
    closed_url = gone.url();
  }
  EXPECT_FALSE(open_to(closed_url).send(order_request(closed_url)).has_value());
}

TEST(UrlEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(url_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace morvik
