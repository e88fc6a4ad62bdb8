#pragma once
// The outside world of the sandbox: the fake exchange, the fake signal server and the fake maker
// site on loopback, seeded with one account and the three strategies' artifacts, and a small
// control server beside them through which a test reads what the exchange holds and took, and
// scripts faults (orders held or refused, key permissions, a tampered artifact, refused tokens).
// The program under test talks only to the fakes; only the test talks to the control server.
//
// Control routes (JSON bodies and answers, 127.0.0.1 only):
//   GET  /state                      orders taken, order requests, balances, instruments, signal
//                                    and maker-site request counts
//   POST /exchange/orders            {"mode": "normal" | "hold" | "refuse"}
//   POST /exchange/permissions       {"perm": "read_only,trade"}
//   POST /signal/artifact            {"strategy_id", "holdings": [[symbol, weight]...],
//                                     "prev_artifact_hash"?, "effective_days_ago"?, "tampered"?}
//                                    -> {"hash": ...}
//   POST /signal/access              {"mode": "normal" | "refused"}
//   POST /signal/token               {"mode": "refuse_next"}

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "testing/fake_exchange.h"
#include "testing/fake_maker_site.h"
#include "testing/fake_signal_server.h"
#include "testing/loopback_server.h"

namespace morvik::test::sandbox {

// One listed stock token of the seeded account.
struct SeedInstrument {
  std::string symbol;  // "AAPL": currency "XAAPL", instrument "XAAPL-USDT"
  std::string lot_sz;
  std::string min_sz;
  std::string bid;
  std::string ask;
};

// What the sandbox account starts with, and what the three strategies hold.
struct Seed {
  std::vector<SeedInstrument> instruments;
  std::string usdt;
  std::vector<std::pair<std::string, std::string>> holdings;  // symbol, amount
  // Per strategy id: symbol and weight.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> strategies;
};

// The account and strategies the sandbox and its end-to-end test use.
Seed default_seed();

class SandboxServices {
 public:
  explicit SandboxServices(const Seed& seed = default_seed());
  ~SandboxServices();
  SandboxServices(const SandboxServices&) = delete;
  SandboxServices& operator=(const SandboxServices&) = delete;

  // Addresses, the artifact key and the exchange key, as the program and the test need them:
  // {"exchange_url", "signal_url", "maker_url", "control_url", "artifact_public_key_hex",
  //  "api_key", "secret", "passphrase"}.
  OrderedJson describe() const;

  // Publishes a correctly signed artifact of the strategy (or one whose payload was changed after
  // signing); returns its hash.
  std::string publish(const std::string& strategy_id,
                      const std::vector<std::pair<std::string, std::string>>& holdings,
                      std::optional<std::string> prev_artifact_hash = std::nullopt,
                      int effective_days_ago = 1, bool tampered = false);

  // The state document of GET /state.
  OrderedJson state();

  FakeExchange& exchange() { return exchange_; }
  FakeSignalServer& signal() { return signal_; }
  FakeMakerSite& maker() { return maker_; }

 private:
  void install_control_routes();

  FakeExchange exchange_;
  FakeSignalServer signal_;
  FakeMakerSite maker_;
  std::vector<SeedInstrument> instruments_;
  LoopbackServer control_;
};

// The fakes process (morvik-fakes) but for how it learns to stop: takes [--out FILE], starts the
// services, prints their description with `pid` as one JSON line on standard output (and with
// --out writes the same document to FILE, replaced atomically), then serves until
// wait_for_stop returns, and logs the reason it returns. Returns the process's exit status.
int run_fakes_process(int argc, char** argv, long pid,
                      const std::function<std::string()>& wait_for_stop);

}  // namespace morvik::test::sandbox
