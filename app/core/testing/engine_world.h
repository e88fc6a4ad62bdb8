#pragma once
// The run engine's test world: the fake exchange (which takes market orders and fills them by
// its per-instrument scripts), the fake signal server, a temporary folder for the
// SQLite store, and builders of engines that talk to both over loopback with zero pauses.
// Shared by the engine's integration tests, its crash test and its benchmark.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/core/runner.h"
#include "app/core/store/testing/store_fixtures.h"
#include "base/decimal.h"
#include "base/secret.h"
#include "base/time.h"
#include "brokers/okx/symbols.h"
#include "brokers/okx/testing/fake_exchange_credentials.h"
#include "brokers/okx/testing/manual_rate_limits.h"
#include "testing/fake_exchange.h"
#include "testing/fake_signal_server.h"

namespace morvik::core::test {

namespace okx = brokers::okx;
using morvik::test::ArtifactSpec;
using morvik::test::FakeAccount;
using morvik::test::FakeExchange;
using morvik::test::FakeReply;
using morvik::test::FakeSignalServer;
using morvik::test::Fault;
using morvik::test::RecordedRequest;

inline Decimal dec(std::string_view text) { return *Decimal::parse_plain(text); }

inline const char* kOrderPath = "/api/v5/trade/order";

// The exchange's answer when it refuses an order outright (nothing is taken).
inline Fault order_refusal() {
  return Fault::respond(200, R"({"code":"1","msg":"All operations failed","data":[{"clOrdId":"",)"
                             R"("ordId":"","sCode":"51008","sMsg":"Order failed. Insufficient )"
                             R"(balance"}]})");
}

// A transport that hands every request to the real one and lets a test act around the n-th.
class HookedTransport final : public okx::Transport {
 public:
  // Called before each request with its number (from 1); may script a fault on the exchange.
  std::function<void(uint64_t)> before;
  // Called after each answer arrived with its number (the crash test ends the process there).
  std::function<void(uint64_t)> after;

  explicit HookedTransport(okx::OkxHttpTransport inner) : inner_(std::move(inner)) {}
  std::expected<okx::TransportResponse, okx::TransportError> send(
      const okx::TransportRequest& request) override {
    const uint64_t n = ++count_;
    if (before) before(n);
    auto answer = inner_.send(request);
    if (after) after(n);
    return answer;
  }
  uint64_t count() const { return count_; }

 private:
  okx::OkxHttpTransport inner_;
  uint64_t count_ = 0;
};

// The instant every test cycle runs at unless it says otherwise; artifacts default to being
// effective on its date.
inline UtcTime test_now() { return *parse_rfc3339("2024-03-05T10:00:00+00:00"); }

class EngineWorld {
 public:
  EngineWorld() { limits.attach(exchange); }
  EngineWorld(const EngineWorld&) = delete;
  EngineWorld& operator=(const EngineWorld&) = delete;

  // A live, USDT-quoted stock token "X{symbol}-USDT" with a one-level book.
  void list(const std::string& symbol, const std::string& bid, const std::string& ask,
            const std::string& lot = "1", const std::string& min = "1") {
    exchange.add_instrument(okx::stock_token_inst_id(symbol), lot, min);
    exchange.set_book(okx::stock_token_inst_id(symbol), bid, ask);
  }
  void set_usdt(const std::string& amount) { exchange.set_balance("USDT", amount, "0", amount); }
  void hold(const std::string& symbol, const std::string& qty, const std::string& usd) {
    exchange.set_balance(okx::stock_token_ccy(symbol), qty, "0", usd);
  }
  Decimal holding(const std::string& symbol) const {
    return exchange.holding(okx::stock_token_ccy(symbol));
  }

  // Publishes a correctly signed artifact; returns its hash.
  std::string publish(const ArtifactSpec& artifact_spec) {
    std::string payload = morvik::test::artifact_payload(artifact_spec);
    signal.set_artifact(artifact_spec.strategy_id, payload);
    return compute_artifact_hash(payload);
  }
  static ArtifactSpec artifact_spec(std::vector<std::pair<std::string, std::string>> holdings,
                                    std::optional<std::string> prev = std::nullopt,
                                    std::string effective_from = "2024-03-05",
                                    std::string as_of = "2024-03-04") {
    ArtifactSpec s;
    s.holdings = std::move(holdings);
    s.prev_artifact_hash = std::move(prev);
    s.effective_from = std::move(effective_from);
    s.as_of = std::move(as_of);
    return s;
  }

  std::filesystem::path db_path() const { return dir / "morvik.db"; }

  // A broker over loopback whose pauses go to the world's NoSleeper; `hook` receives the transport
  // when given.
  okx::OkxBroker broker(HookedTransport** hook = nullptr) {
    auto http = okx::OkxHttpTransport::create(exchange.base_url());
    if (!http) throw std::runtime_error("transport: " + http.error().text());
    auto hooked = std::make_unique<HookedTransport>(std::move(*http));
    if (hook) *hook = hooked.get();
    okx::OkxBroker b(std::move(hooked), okx::test::fake_exchange_credentials(exchange),
                     system_clock(), sleeper, limits.limiter());
    return b;
  }
  SignalClient signal_client() {
    auto client = SignalClient::create(signal.url(), SecretString(signal.access_token()));
    if (!client) throw std::runtime_error("signal client: " + client.error().text());
    return std::move(*client);
  }
  std::expected<RebalanceRunner, CoreError> engine(HookedTransport** hook = nullptr) {
    return RebalanceRunner::create(db_path(), broker(hook), signal_client(),
                                   signal.signer().public_key(), account);
  }
  RebalanceRunner must_engine(HookedTransport** hook = nullptr) {
    auto e = engine(hook);
    if (!e) throw std::runtime_error("engine: " + e.error().text());
    return std::move(*e);
  }
  // A second connection on the engine's own database file, for looking and for scripting.
  store::Store open_store() {
    auto s = store::Store::open_for_account(db_path(), account);
    if (!s) throw std::runtime_error("store: " + s.error().text());
    return std::move(*s);
  }

  size_t order_posts() const {
    size_t n = 0;
    for (const auto& r : exchange.requests())
      if (r.method == "POST" && r.path == kOrderPath) ++n;
    return n;
  }

  FakeExchange exchange;
  FakeSignalServer signal;
  NoSleeper sleeper;
  // The exchange's request limits on both sides, over time that moves by hand; every broker of
  // the world shares them, as every broker of one process does.
  okx::test::ManualRateLimits limits;
  AccountMasked account{"10000001", "okx", "1***1", "okx-api-key"};
  store::test::TempDir dir{"morvik-engine"};
};

// The code the shell shows for a cycle's result ("recovery_required" for an open intent, "error"
// for any other engine failure).
inline std::string outcome_code(const std::expected<CycleReport, CoreError>& r) {
  if (r) return std::string(map_run_outcome(r->outcome).code);
  if (r.error().is<CoreError::UnrecoveredIntent>()) return "recovery_required";
  return "error";
}

}  // namespace morvik::core::test
