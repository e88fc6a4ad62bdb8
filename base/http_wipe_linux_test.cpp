// The request text of an order's own connection carries the API key, the signature and the
// passphrase. Every heap block that held a copy of it must be wiped before it goes back to the
// allocator, also the blocks left behind while the text grew. This program replaces the global
// operator delete: on the thread that sends, every block freed while the watch is on is searched
// for the secrets (glibc gives each block's usable size), and each one still holding one is
// counted. The server of the test wipes its own copy, so that no stale secret can come back in a
// block the client is given.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "base/http.h"
#include "platform/sockets.h"

namespace {

constexpr std::string_view kSecrets[] = {"Key-3d9a0c71-unwiped", "Sign-b84e2f05-unwiped",
                                         "Pass-6c1f7ae2-unwiped"};
thread_local bool watching = false;
std::atomic<int> unwiped_blocks{0};

void look_before_free(void* p) {
  if (!watching || p == nullptr) return;
  const size_t n = malloc_usable_size(p);
  for (std::string_view secret : kSecrets) {
    if (memmem(p, n, secret.data(), secret.size()) != nullptr) {
      ++unwiped_blocks;
      return;
    }
  }
}

}  // namespace

// Every form is replaced, so that none of a sanitizer's own is linked beside these.
void* operator new(size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t a) {
  const size_t align = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  const size_t align = static_cast<size_t>(a);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
  return operator new(n, a, t);
}
void operator delete(void* p) noexcept {
  look_before_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  operator delete(p);
}

namespace morvik {
namespace {

// Watches the freed blocks of this thread while it lives.
struct Watch {
  Watch() { watching = true; }
  ~Watch() { watching = false; }
};

// Accepts one connection, reads the request up to its body's end, keeps whether each secret was
// in it, wipes its copy, and answers 200.
class OneRequestServer {
 public:
  OneRequestServer() {
    platform::start_sockets();
    listener_ = std::move(*platform::listen_on_loopback(0, 4));
    port_ = *platform::local_port(listener_);
    thread_ = std::thread([this] { run(); });
  }
  ~OneRequestServer() { thread_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool saw_every_secret() const { return saw_; }

 private:
  void run() {
    auto ready = platform::wait_for_socket(listener_, platform::SocketEvent::Readable,
                                           std::chrono::seconds(10));
    if (!ready || !*ready) return;
    auto s = platform::accept_connection(listener_);
    if (!s) return;
    std::string in;
    in.reserve(64 * 1024);  // never grows, so never leaves a copy behind
    std::array<char, 4096> buf;
    while (in.find("\"end\"}") == std::string::npos) {
      auto r =
          platform::wait_for_socket(*s, platform::SocketEvent::Readable, std::chrono::seconds(5));
      if (!r || !*r) break;
      auto n = platform::receive_some(*s, buf);
      if (!n && n.error().again) continue;
      if (!n || *n == 0 || in.size() + *n > in.capacity()) break;
      in.append(buf.data(), *n);
    }
    saw_ = true;
    for (std::string_view secret : kSecrets) saw_ = saw_ && in.find(secret) != std::string::npos;
    sodium_memzero(buf.data(), buf.size());
    sodium_memzero(in.data(), in.capacity());
    std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    while (!reply.empty()) {
      auto n = platform::send_some(*s, reply);
      if (!n || *n == 0) break;
      reply.remove_prefix(*n);
    }
  }

  platform::Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  bool saw_ = false;
};

TEST(SingleUseConnectionWipe, TheCheckSeesASecretFreedUnwiped) {
  unwiped_blocks = 0;
  {
    Watch watch;
    auto* copy = new std::string(200, '.');
    copy->replace(0, kSecrets[0].size(), kSecrets[0]);
    delete copy;
  }
  EXPECT_EQ(unwiped_blocks.load(), 1) << "the check is live";
}

TEST(SingleUseConnectionWipe, EveryCopyOfTheRequestTextIsWipedBeforeItIsFreed) {
  OneRequestServer server;
  // Headers and a body long enough that a text grown piece by piece moves several times.
  HttpRequest request{
      .method = HttpMethod::Post,
      .url = server.url() + "/api/v5/trade/order",
      .headers = {{"Content-Type", "application/json"},
                  {"OK-ACCESS-KEY", std::string(kSecrets[0])},
                  {"OK-ACCESS-SIGN", std::string(kSecrets[1])},
                  {"OK-ACCESS-TIMESTAMP", "2026-01-02T03:04:05.678Z"},
                  {"OK-ACCESS-PASSPHRASE", std::string(kSecrets[2])}},
      .body = "{\"instId\":\"XAAPL-USDT\",\"clOrdId\":\"" + std::string(300, 'c') + "\",\"end\"}"};
  auto connection = SingleUseConnection::open(server.url(), {.timeout = std::chrono::seconds(5)});
  unwiped_blocks = 0;
  std::expected<HttpResponse, HttpError> reply;
  {
    Watch watch;
    reply = connection.send(request);
  }
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(server.saw_every_secret());
  EXPECT_EQ(unwiped_blocks.load(), 0) << "blocks freed with a secret still in them";
}

}  // namespace
}  // namespace morvik
