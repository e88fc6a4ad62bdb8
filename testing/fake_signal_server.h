#pragma once
// A fake signal server on the loopback interface for tests and benchmarks. It speaks the
// protocol the client uses: signed artifact envelopes (signed with a key pair it makes at start),
// backtest curves, the authorization page that redirects to the loopback callback, the token
// endpoint for both grants (with PKCE verification and refresh-token rotation), and the report
// endpoints. Bearer tokens are checked on the artifact and curve routes; faults (any status or
// body, garbage, oversized bodies) can be scripted per path, and every request is logged.

#include <httplib.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/loopback_server.h"

namespace morvik::test {

// An Ed25519 key pair made with libsodium that signs like the signal server.
class ArtifactSigner {
 public:
  ArtifactSigner();                                            // fresh random key pair
  explicit ArtifactSigner(std::span<const uint8_t, 32> seed);  // deterministic key pair
  ~ArtifactSigner();

  const std::array<uint8_t, 32>& public_key() const { return public_key_; }
  std::array<uint8_t, 64> sign(std::string_view message) const;

 private:
  std::array<uint8_t, 32> public_key_{};
  std::array<uint8_t, 64> secret_key_{};
};

// A strategy artifact as the server writes it. Values are JSON texts' contents, so tests can put
// in what the client must refuse.
struct ArtifactSpec {
  uint32_t schema_version = 1;
  std::string strategy_id = "composite_equal_k10";
  std::string as_of = "2024-03-04";
  std::string effective_from = "2024-03-05";
  std::vector<std::pair<std::string, std::string>> holdings = {{"AAPLX-USDT", "0.5"},
                                                               {"TSLAX-USDT", "0.5"}};
  std::string generated_at = "2024-03-04T21:00:00+00:00";
  std::optional<std::string> prev_artifact_hash;  // absent: the key is left out
};

// The payload text: one compact JSON object with the keys in the artifact's order.
std::string artifact_payload(const ArtifactSpec& artifact_spec);

// {"payload_b64": ..., "signature_b64": ...} for the payload and signature.
std::string artifact_envelope(std::string_view payload, std::span<const uint8_t> signature);

// One scripted answer.
struct SignalReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// One request as the fake received it.
struct SignalRequest {
  std::string method;
  std::string path;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> params;  // decoded query parameters (first of each)
  std::string authorization;                  // the Authorization header, or ""
  std::string content_type;
  std::string body;
};

class FakeSignalServer {
 public:
  // Starts serving on 127.0.0.1 on a port the system picks, on a thread of its own.
  FakeSignalServer();
  ~FakeSignalServer();
  FakeSignalServer(const FakeSignalServer&) = delete;
  FakeSignalServer& operator=(const FakeSignalServer&) = delete;

  uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:{port}"
  std::string url() const;
  const ArtifactSigner& signer() const { return signer_; }

  // --- artifacts and curves (GET /v1/artifact/latest, GET /v1/backtest/curve) ---
  // The latest artifact of a strategy: the payload, signed with signer().
  void set_artifact(const std::string& strategy_id, std::string payload);
  // The envelope body exactly as given.
  void set_envelope(const std::string& strategy_id, std::string body);
  // The curve body exactly as given.
  void set_curve(const std::string& strategy_id, std::string body);

  // --- sessions ---
  // The access and refresh tokens currently valid (the fake starts with "access-0", "refresh-0").
  void set_tokens(std::string access, std::string refresh);
  std::string access_token() const;
  std::string refresh_token() const;
  // The current access token is refused with this status (401 or 403) until a refresh or a code
  // exchange issues a new pair.
  void expire_access_token(int status = 401);
  // Every bearer token is refused with this status, also after a refresh (0: off).
  void refuse_all_access(int status);
  // The next `times` token requests (-1: all) get this answer instead of their grant.
  void script_token_reply(SignalReply reply, int times = 1);
  // Token requests get their grants again.
  void clear_token_script();
  // The code the next authorization gives out ("" for an empty code); random otherwise.
  void set_next_code(std::string code);
  // The authorization page redirects without a code, as when the user refuses.
  void set_authorize_without_code(bool on);
  int token_requests() const;

  // --- reports (POST /v1/client-error, /v1/feedback) ---
  void set_report_status(int status);

  // --- faults ---
  // The next `times` requests to the path (-1: all) get this answer instead.
  void script_reply(const std::string& path, SignalReply reply, int times = 1);

  // --- log ---
  std::vector<SignalRequest> requests() const;
  std::vector<SignalRequest> requests_to(std::string_view path) const;

 private:
  struct Grant {
    std::string challenge;
    std::string redirect_uri;
  };
  struct Scripted {
    SignalReply answer;
    int times;
    // Sends the answer; true when that was its last time.
    bool play(httplib::Response& res);
  };

  void install_routes();
  void record(const httplib::Request& req);
  bool take_scripted(const std::string& path, httplib::Response& res);
  // True when the bearer token may pass; else answers the refusal.
  bool authorize(const httplib::Request& req, httplib::Response& res);
  void issue_tokens(httplib::Response& res);
  void handle_token(const httplib::Request& req, httplib::Response& res);

  ArtifactSigner signer_;
  LoopbackServer server_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> envelopes_;
  std::map<std::string, std::string> curves_;
  std::string access_token_ = "access-0";
  std::string refresh_token_ = "refresh-0";
  int access_refusal_ = 0;  // refusing the current token with this status
  int refuse_all_ = 0;
  uint64_t issued_ = 0;
  std::map<std::string, Grant> grants_;  // authorization code -> its grant
  std::optional<std::string> next_code_;
  bool authorize_without_code_ = false;
  std::optional<Scripted> token_script_;
  int token_requests_ = 0;
  int report_status_ = 200;
  std::map<std::string, Scripted> scripted_;
  std::vector<SignalRequest> log_;
};

}  // namespace morvik::test
