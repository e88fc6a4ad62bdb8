// An order's connection at a network's round trip: one rebalance of 10 targets against the fake
// exchange behind a loopback TLS endpoint of the benchmark's own and a relay that delays every
// byte by half a round trip (25 ms each way, 50 ms round trip; a new connection's first bytes
// wait one round trip more, as for TCP's handshake), with the real pauses (0.3 s before each
// order, 0.5 s between fill polls) and the exchange's request limits on both sides. GETs share
// the one kept connection, which the fake keeps open as the exchange does (not cpp-httplib's 5
// requests a connection). Arms, by `prepared` and `tls` (13: TLS 1.3, 12: TLS 1.2, 0: plain TCP):
//   prepared:0  each order opens its connection when it is sent, through the HTTP client with a
//               fresh connection (TCP, TLS and the request: 3 round trips over TLS 1.3, 4 over
//               TLS 1.2, 2 over TCP)
//   prepared:1  the order's connection is made during the pause before it (the transport's own
//               way): the request's round trip alone
// Per rebalance:
//   wall_s           from the first request sent to the last reply
//   floor_s          what no client can do better: the pauses and the limiter's waits as asked
//                    for, one round trip per request, and setting up the one kept connection
//   wall_over_floor  wall_s / floor_s
//   order_step_ms    mean time from the end of an order's pause to its reply (and its median)
//   get_median_ms    the median time of a GET on the kept connection: the relay's round trip and
//                    what the machine adds to it
//   order_excess_s, get_excess_s
//                    what the orders' steps and the GETs took beyond one round trip each: the
//                    parts of wall_s - floor_s (the rest is the client's own work)
//   requests, orders, refused_for_limits

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench/scripted_account.h"
#include "brokers/okx/client.h"
#include "brokers/okx/symbols.h"
#include "brokers/okx/testing/fake_exchange_credentials.h"
#include "testing/fake_exchange.h"

namespace {

using namespace morvik;
using namespace morvik::brokers::okx;
using morvik::bench::script_account;
using morvik::test::FakeExchange;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRoundTrip = 50ms;
constexpr const char* kRunId =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// --- Sockets ---

int listen_on_loopback(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("listening socket");
  port = ntohs(addr.sin_port);
  return fd;
}

void no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_to_loopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  no_delay(fd);
  return fd;
}

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// Accepts connections on a port of its own and hands each, with its own thread, to `serve`; ends
// every connection still open when dropped.
class Acceptor {
 public:
  using Serve = std::function<void(int fd, Clock::time_point accepted)>;
  explicit Acceptor(Serve serve) : serve_(std::move(serve)) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~Acceptor() {
    stop_ = true;
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      const auto accepted = Clock::now();
      no_delay(fd);
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd, accepted] {
        serve_(fd, accepted);
        std::lock_guard l(mu_);
        std::erase(open_, fd);
        close(fd);
      });
    }
  }

  Serve serve_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

// Forwards the bytes read from `from` to `to`, each read half a round trip after it arrived and
// not before `not_before` plus half a round trip; ends the sending side of `to` after the last.
void forward_delayed(int from, int to, Clock::time_point not_before) {
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  const auto one_way = kRoundTrip / 2;
  std::deque<Chunk> queue;
  bool at_end = false;
  char buf[16384];
  for (;;) {
    if (at_end && queue.empty()) break;
    if (at_end) {
      std::this_thread::sleep_until(queue.front().due);
    } else {
      timespec wait{};
      timespec* timeout = nullptr;
      if (!queue.empty()) {
        const auto left = std::max(Clock::duration::zero(), queue.front().due - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait.tv_sec = ns / 1'000'000'000;
        wait.tv_nsec = ns % 1'000'000'000;
        timeout = &wait;
      }
      pollfd p{from, POLLIN, 0};
      if (ppoll(&p, 1, timeout, nullptr) > 0) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0) {
          at_end = true;
        } else {
          queue.push_back({std::max(Clock::now(), not_before) + one_way, std::string(buf, n)});
        }
      }
    }
    while (!queue.empty() && queue.front().due <= Clock::now()) {
      if (!send_all(to, queue.front().bytes.data(), queue.front().bytes.size())) return;
      queue.pop_front();
    }
  }
  shutdown(to, SHUT_WR);
}

// The network: every byte to and from the target port half a round trip late each way.
class DelayingRelay {
 public:
  explicit DelayingRelay(uint16_t target)
      : acceptor_([target](int client, Clock::time_point accepted) {
          const int server = connect_to_loopback(target);
          if (server < 0) return;
          // A new connection's first bytes leave one round trip after connect(), as after TCP's
          // handshake over the network.
          std::thread back([client, server] { forward_delayed(server, client, {}); });
          forward_delayed(client, server, accepted + kRoundTrip);
          back.join();
          close(server);
        }) {}
  uint16_t port() const { return acceptor_.port(); }

 private:
  Acceptor acceptor_;
};

// --- The TLS endpoint ---

// A self-signed certificate for 127.0.0.1, written as the PEM file the client trusts.
struct Certificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::filesystem::path pem;
  Certificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    pem = std::filesystem::temp_directory_path() /
          fmt::format("morvik-order-connection-bench-{}.pem", getpid());
    FILE* f = std::fopen(pem.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  ~Certificate() {
    std::filesystem::remove(pem);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// TLS on the loopback interface in front of the fake exchange's plain HTTP, at most `tls_version`.
class TlsEndpoint {
 public:
  TlsEndpoint(const Certificate& c, int tls_version, uint16_t target)
      : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_, c.cert);
    SSL_CTX_use_PrivateKey(ctx_, c.key);
    SSL_CTX_set_max_proto_version(ctx_, tls_version);
    acceptor_.emplace([this, target](int client, Clock::time_point) { serve(client, target); });
  }
  ~TlsEndpoint() {
    acceptor_.reset();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return acceptor_->port(); }

 private:
  void serve(int client, uint16_t target) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    const int server = SSL_accept(ssl) == 1 ? connect_to_loopback(target) : -1;
    char buf[16384];
    while (server >= 0) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && poll(p, 2, 1000) <= 0) continue;
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
          break;
        }
        if (!send_all(server, buf, static_cast<size_t>(n))) break;
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = read(server, buf, sizeof buf);
        if (n <= 0) {
          SSL_shutdown(ssl);
          break;
        }
        if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
      }
    }
    if (server >= 0) close(server);
    SSL_free(ssl);
  }

  SSL_CTX* ctx_;
  std::optional<Acceptor> acceptor_;
};

// --- The run ---

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times of one rebalance, kept by the transport and the sleeper.
struct Timeline {
  std::optional<Clock::time_point> first_send;
  Clock::time_point last_reply;
  Clock::time_point pause_end;
  std::vector<double> order_steps;    // ms from the end of an order's pause to its reply
  std::vector<double> gets;           // ms from a GET sent to its reply
  std::chrono::milliseconds slept{};  // as asked for: pauses, fill polls, the limiter's waits
};

// Sleeps on the thread and keeps what was asked for, and the end of each order's pause.
class RecordingSleeper final : public Sleeper {
 public:
  RecordingSleeper(Timeline& t, std::chrono::milliseconds order_pause)
      : t_(&t), order_pause_(order_pause) {}
  void sleep(std::chrono::milliseconds d) override {
    std::this_thread::sleep_for(d);
    std::lock_guard lock(mu_);
    t_->slept += d;
    if (d == order_pause_) t_->pause_end = Clock::now();
  }

 private:
  Timeline* t_;
  std::chrono::milliseconds order_pause_;
  std::mutex mu_;
};

// The exchange transport with its times kept; with `posts_as_before`, every POST goes out on a
// fresh connection of the HTTP client opened when it is sent (no connection is made ahead).
class TimedTransport final : public Transport {
 public:
  TimedTransport(OkxHttpTransport inner, std::optional<HttpClient> posts_as_before, Timeline& t)
      : inner_(std::move(inner)), posts_as_before_(std::move(posts_as_before)), t_(&t) {}

  std::expected<TransportResponse, TransportError> send(const TransportRequest& request) override {
    if (!t_->first_send) t_->first_send = Clock::now();
    const auto begin = Clock::now();
    std::expected<TransportResponse, TransportError> reply;
    if (request.method == HttpMethod::Post && posts_as_before_) {
      auto r = posts_as_before_->send({.method = request.method,
                                       .url = inner_.base_url() + request.path,
                                       .headers = request.headers,
                                       .body = request.body});
      if (r) {
        reply = TransportResponse{r->status, std::move(r->body)};
      } else {
        reply = std::unexpected(TransportError::http(r.error().message));
      }
    } else {
      reply = inner_.send(request);
    }
    t_->last_reply = Clock::now();
    if (request.method == HttpMethod::Post) {
      t_->order_steps.push_back(ms(t_->last_reply - t_->pause_end));
    } else {
      t_->gets.push_back(ms(t_->last_reply - begin));
    }
    return reply;
  }
  void prepare_post() override {
    if (!posts_as_before_) inner_.prepare_post();
  }

 private:
  OkxHttpTransport inner_;
  std::optional<HttpClient> posts_as_before_;
  Timeline* t_;
};

void BM_RebalanceAtRoundTrip(benchmark::State& state) {
  set_log_level(spdlog::level::off);
  const bool prepared = state.range(0) != 0;
  const int tls = static_cast<int>(state.range(1));
  constexpr int kTargets = 10;

  FakeExchange fake;
  fake.set_requests_per_connection(100000);  // as the exchange: the kept connection stays
  const auto targets = script_account(fake, kTargets);
  const auto start = fake.with_account([](morvik::test::FakeAccount& a) { return a; });
  Certificate certificate;
  std::optional<TlsEndpoint> endpoint;
  if (tls != 0)
    endpoint.emplace(certificate, tls == 12 ? TLS1_2_VERSION : TLS1_3_VERSION, fake.port());
  DelayingRelay relay(endpoint ? endpoint->port() : fake.port());
  const std::string base_url =
      fmt::format("{}://127.0.0.1:{}", tls != 0 ? "https" : "http", relay.port());
  const HttpClientOptions options{.timeout = kExchangeTimeout,
                                  .ca_file = tls != 0 ? certificate.pem.string() : std::string()};
  // The kept connection's setting up: TCP, and TLS's round trips.
  const int setup_round_trips = tls == 0 ? 1 : tls == 13 ? 2 : 3;

  double wall = 0, floor = 0;
  uint64_t requests = 0, orders = 0;
  std::vector<double> steps, gets;
  for (auto _ : state) {
    state.PauseTiming();
    fake.with_account([&start](morvik::test::FakeAccount& a) { return a = start, 0; });
    fake.clear_requests();
    Timeline timeline;
    OkxClient::Pacing pacing;
    RecordingSleeper sleeper(timeline, pacing.order_pause);
    RecordingSleeper limiter_sleeper(timeline, std::chrono::milliseconds(-1));
    SystemSteadyTimeClock steady;
    auto limiter = std::make_shared<RateLimiter>(steady, limiter_sleeper);
    auto transport = OkxHttpTransport::create(base_url, options);
    if (!transport) {
      state.SkipWithError(transport.error().text().c_str());
      break;
    }
    std::optional<HttpClient> as_before;
    if (!prepared) as_before.emplace(*HttpClient::create(options));
    OkxBroker broker(
        std::make_unique<TimedTransport>(std::move(*transport), std::move(as_before), timeline),
        brokers::okx::test::fake_exchange_credentials(fake), system_clock(), sleeper, limiter);
    broker.client.set_pacing(pacing);
    state.ResumeTiming();
    auto accepted = broker.execute(kRunId, targets);
    state.PauseTiming();
    if (!accepted) {
      state.SkipWithError(accepted.error().text().c_str());
      break;
    }
    const uint64_t n = fake.request_count();
    requests += n;
    orders += timeline.order_steps.size();
    wall += std::chrono::duration<double>(timeline.last_reply - *timeline.first_send).count();
    floor += std::chrono::duration<double>(timeline.slept).count() +
             std::chrono::duration<double>(kRoundTrip).count() *
                 static_cast<double>(n + setup_round_trips);
    steps.insert(steps.end(), timeline.order_steps.begin(), timeline.order_steps.end());
    gets.insert(gets.end(), timeline.gets.begin(), timeline.gets.end());
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["wall_s"] = wall / runs;
  state.counters["floor_s"] = floor / runs;
  state.counters["wall_over_floor"] = wall / floor;
  double step_sum = 0;
  for (double v : steps) step_sum += v;
  state.counters["order_step_ms"] =
      steps.empty() ? 0 : step_sum / static_cast<double>(steps.size());
  state.counters["order_step_median_ms"] = median(steps);
  state.counters["get_median_ms"] = median(gets);
  // Where the wall goes past the floor: the orders' steps beyond their round trip, the GETs'.
  const double rtt_ms = ms(kRoundTrip);
  double get_excess = 0;
  for (double v : gets) get_excess += std::max(0.0, v - rtt_ms);
  state.counters["order_excess_s"] =
      (step_sum - rtt_ms * static_cast<double>(steps.size())) / 1000 / runs;
  state.counters["get_excess_s"] = get_excess / 1000 / runs;
  state.counters["requests"] = static_cast<double>(requests) / runs;
  state.counters["orders"] = static_cast<double>(orders) / runs;
  state.counters["refused_for_limits"] = static_cast<double>(fake.rate_limited_count());
  set_log_level(spdlog::level::info);
}
BENCHMARK(BM_RebalanceAtRoundTrip)
    ->ArgNames({"prepared", "tls"})
    ->ArgsProduct({{0, 1}, {13, 12, 0}})
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
