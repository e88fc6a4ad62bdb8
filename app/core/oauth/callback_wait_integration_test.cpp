#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/core/oauth/callback_request.h"
#include "app/core/oauth/callback_wait.h"
#include "testing/raw_peer.h"

namespace morvik::core::oauth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kState = "state-123_abc";

using morvik::test::RawPeer;  // a browser stand-in speaking raw TCP

struct Outcome {
  std::expected<SecretString, OAuthError> code = std::unexpected(OAuthError::bad_callback());
  std::chrono::milliseconds elapsed{0};
};

// Waits on a fresh listener while `browser` plays the other side on a thread.
template <typename Browser>
Outcome wait_with(Browser browser, std::chrono::milliseconds timeout, CallbackLimits limits = {}) {
  auto listener = LoopbackListener::bind();
  EXPECT_TRUE(listener) << listener.error().text();
  const uint16_t port = listener->port();
  std::thread peer([&] { browser(port); });
  const auto start = std::chrono::steady_clock::now();
  Outcome o;
  o.code = wait_for_callback(std::move(*listener), kState, timeout, limits);
  o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  peer.join();
  return o;
}

TEST(CallbackWaitTest, AcceptedCallbackIsAnsweredAndItsCodeReturned) {
  std::string answer;
  auto o = wait_with(
      [&](uint16_t port) {
        RawPeer p(port);
        ASSERT_TRUE(p.connected());
        ASSERT_TRUE(
            p.send("GET /callback?code=the-code&state=state-123_abc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "User-Agent: test\r\nAccept: */*\r\n\r\n"));
        answer = p.read_all();
      },
      5s);
  ASSERT_TRUE(o.code) << o.code.error().text();
  EXPECT_EQ(o.code->view(), "the-code");
  EXPECT_EQ(answer, callback_http_response(true));
  EXPECT_NE(answer.find("Content-Length: 179\r\n"), std::string::npos);
}

TEST(CallbackWaitTest, FirstConnectionDecidesAndTheListenerCloses) {
  std::string answer;
  uint16_t port = 0;
  auto o = wait_with(
      [&](uint16_t p) {
        port = p;
        RawPeer favicon(p);
        ASSERT_TRUE(favicon.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        answer = favicon.read_all();
      },
      5s);
  ASSERT_FALSE(o.code);
  EXPECT_EQ(o.code.error(), OAuthError::state_mismatch());
  EXPECT_EQ(answer, callback_http_response(false));
  EXPECT_NE(answer.find("Content-Length: 191\r\n"), std::string::npos);
  // The listener is closed once the wait has returned.
  RawPeer late(port);
  EXPECT_FALSE(late.connected());
}

TEST(CallbackWaitTest, LineArrivingInPiecesOrEndedByClose) {
  auto o = wait_with(
      [](uint16_t port) {
        RawPeer p(port);
        ASSERT_TRUE(p.send("GET /callback?co"));
        std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(p.send("de=a%2Bb&state=state-123_abc HTTP/1.1\r\n"));
        p.read_all();
      },
      5s);
  ASSERT_TRUE(o.code) << o.code.error().text();
  EXPECT_EQ(o.code->view(), "a+b");

  std::string answer;
  o = wait_with(
      [&](uint16_t port) {
        RawPeer p(port);
        ASSERT_TRUE(p.send("GET /?state=state-123_abc&code="));
        p.end_sending();  // no line feed: the line is what arrived
        answer = p.read_all();
      },
      5s);
  ASSERT_TRUE(o.code) << o.code.error().text();
  EXPECT_EQ(o.code->view(), "");
  EXPECT_EQ(answer, callback_http_response(true));
}

TEST(CallbackWaitTest, UnreadableRequestsGetNoAnswer) {
  const CallbackLimits quick{.read_timeout = 200ms, .max_line_bytes = 8192};
  struct Case {
    const char* name;
    std::string sent;  // then the peer waits for the answer (or the close)
    bool close_after;
  };
  const Case cases[] = {
      {"nothing sent", "", false},
      {"closed without sending", "", true},
      {"line over 8 KiB", "GET /callback?code=" + std::string(9000, 'x'), false},
      {"line over 8 KiB with its line feed",
       "GET /callback?state=state-123_abc&code=" + std::string(8200, 'x') + " HTTP/1.1\r\n", false},
      {"not UTF-8", "GET /callback?code=c&state=state-123_abc \xC0\xAF HTTP/1.1\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = "unset";
    auto o = wait_with(
        [&](uint16_t port) {
          RawPeer p(port);
          if (!c.sent.empty()) {
            ASSERT_TRUE(p.send(c.sent));
          }
          if (c.close_after) p.end_sending();
          answer = p.read_all();
        },
        5s, quick);
    ASSERT_FALSE(o.code);
    EXPECT_EQ(o.code.error(), OAuthError::bad_callback());
    EXPECT_EQ(answer, "");
  }
}

TEST(CallbackWaitTest, ReadingIsBoundedInTotal) {
  // One byte every 40 ms never completes a line within the 300 ms read limit, although no
  // single read waits that long.
  const CallbackLimits limits{.read_timeout = 300ms, .max_line_bytes = 8192};
  std::atomic<bool> stop{false};
  auto o = wait_with(
      [&](uint16_t port) {
        RawPeer p(port);
        const std::string line = "GET /callback?code=c&state=state-123_abc HTTP/1.1\r\n";
        for (char ch : line) {
          if (stop || !p.send(std::string_view(&ch, 1))) break;
          std::this_thread::sleep_for(40ms);
        }
      },
      5s, limits);
  stop = true;
  ASSERT_FALSE(o.code);
  EXPECT_EQ(o.code.error(), OAuthError::bad_callback());

  // The overall timeout bounds the read as well: a silent connection ends the wait at the
  // deadline, not after the 5 s read limit.
  o = wait_with(
      [](uint16_t port) {
        RawPeer p(port);
        p.read_all();
      },
      300ms);
  ASSERT_FALSE(o.code);
  EXPECT_EQ(o.code.error(), OAuthError::bad_callback());
  EXPECT_LT(o.elapsed, 4s);
}

TEST(CallbackWaitTest, NoConnectionTimesOut) {
  auto o = wait_with([](uint16_t) {}, 150ms);
  ASSERT_FALSE(o.code);
  EXPECT_EQ(o.code.error(), OAuthError::callback_timeout());
  EXPECT_GE(o.elapsed, 150ms);
}

TEST(CallbackWaitTest, PortHeldByAnotherListenerCannotBeBound) {
  auto first = LoopbackListener::bind();
  ASSERT_TRUE(first);
  EXPECT_NE(first->port(), 0);
  EXPECT_EQ(first->redirect_uri(),
            "http://127.0.0.1:" + std::to_string(first->port()) + "/callback");
  auto second = LoopbackListener::bind(first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, OAuthError::Kind::Bind);
  // The system's sentence for a port in use follows the prefix (each platform's own listener
  // test checks it).
  EXPECT_TRUE(second.error().text().starts_with("loopback 리스너 바인드 실패: "));
  EXPECT_GT(second.error().text().size(), std::string_view("loopback 리스너 바인드 실패: ").size());
}

}  // namespace
}  // namespace morvik::core::oauth
