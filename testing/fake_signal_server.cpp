#include "testing/fake_signal_server.h"

#include <fmt/format.h>
#include <sodium.h>

#include <stdexcept>

#include "base/crypto.h"
#include "base/http.h"
#include "base/json.h"

namespace morvik::test {
namespace {

void ensure_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

void reply(httplib::Response& res, int status, std::string body,
           const std::string& type = "application/json") {
  res.status = status;
  res.set_content(std::move(body), type.c_str());
}

void reply_error(httplib::Response& res, int status, std::string_view error) {
  reply(res, status, Json{{"error", error}}.dump());
}

}  // namespace

ArtifactSigner::ArtifactSigner() {
  ensure_sodium();
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

ArtifactSigner::ArtifactSigner(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
}

ArtifactSigner::~ArtifactSigner() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

std::array<uint8_t, 64> ArtifactSigner::sign(std::string_view message) const {
  std::array<uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(message.data()),
                       message.size(), secret_key_.data());
  return sig;
}

std::string artifact_payload(const ArtifactSpec& artifact_spec) {
  OrderedJson j = OrderedJson::object();
  j["schema_version"] = artifact_spec.schema_version;
  j["strategy_id"] = artifact_spec.strategy_id;
  j["as_of"] = artifact_spec.as_of;
  j["effective_from"] = artifact_spec.effective_from;
  OrderedJson holdings = OrderedJson::array();
  for (const auto& [symbol, weight] : artifact_spec.holdings)
    holdings.push_back(OrderedJson{{"symbol", symbol}, {"target_weight", weight}});
  j["holdings"] = std::move(holdings);
  j["generated_at"] = artifact_spec.generated_at;
  if (artifact_spec.prev_artifact_hash) j["prev_artifact_hash"] = *artifact_spec.prev_artifact_hash;
  return j.dump();
}

std::string artifact_envelope(std::string_view payload, std::span<const uint8_t> signature) {
  OrderedJson j = OrderedJson::object();
  j["payload_b64"] = base64_standard(as_bytes(payload));
  j["signature_b64"] = base64_standard(signature);
  return j.dump();
}

FakeSignalServer::FakeSignalServer() {
  install_routes();
  server_.start("fake signal server");
}

FakeSignalServer::~FakeSignalServer() { server_.stop(); }

std::string FakeSignalServer::url() const { return server_.url(); }

void FakeSignalServer::set_artifact(const std::string& strategy_id, std::string payload) {
  const auto sig = signer_.sign(payload);
  std::lock_guard lock(mu_);
  envelopes_[strategy_id] = artifact_envelope(payload, sig);
}

void FakeSignalServer::set_envelope(const std::string& strategy_id, std::string body) {
  std::lock_guard lock(mu_);
  envelopes_[strategy_id] = std::move(body);
}

void FakeSignalServer::set_curve(const std::string& strategy_id, std::string body) {
  std::lock_guard lock(mu_);
  curves_[strategy_id] = std::move(body);
}

void FakeSignalServer::set_tokens(std::string access, std::string refresh) {
  std::lock_guard lock(mu_);
  access_token_ = std::move(access);
  refresh_token_ = std::move(refresh);
  access_refusal_ = 0;
}

std::string FakeSignalServer::access_token() const {
  std::lock_guard lock(mu_);
  return access_token_;
}

std::string FakeSignalServer::refresh_token() const {
  std::lock_guard lock(mu_);
  return refresh_token_;
}

void FakeSignalServer::expire_access_token(int status) {
  std::lock_guard lock(mu_);
  access_refusal_ = status;
}

void FakeSignalServer::refuse_all_access(int status) {
  std::lock_guard lock(mu_);
  refuse_all_ = status;
}

void FakeSignalServer::script_token_reply(SignalReply r, int times) {
  std::lock_guard lock(mu_);
  token_script_ = Scripted{std::move(r), times};
}

void FakeSignalServer::clear_token_script() {
  std::lock_guard lock(mu_);
  token_script_.reset();
}

void FakeSignalServer::set_next_code(std::string code) {
  std::lock_guard lock(mu_);
  next_code_ = std::move(code);
}

void FakeSignalServer::set_authorize_without_code(bool on) {
  std::lock_guard lock(mu_);
  authorize_without_code_ = on;
}

int FakeSignalServer::token_requests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

void FakeSignalServer::set_report_status(int status) {
  std::lock_guard lock(mu_);
  report_status_ = status;
}

void FakeSignalServer::script_reply(const std::string& path, SignalReply r, int times) {
  std::lock_guard lock(mu_);
  scripted_[path] = Scripted{std::move(r), times};
}

std::vector<SignalRequest> FakeSignalServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<SignalRequest> FakeSignalServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<SignalRequest> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

// --- inside the server thread; every handler holds mu_ ---

void FakeSignalServer::record(const httplib::Request& req) {
  SignalRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);  // first value of each key
  r.authorization = req.get_header_value("Authorization");
  r.content_type = req.get_header_value("Content-Type");
  r.body = req.body;
  log_.push_back(std::move(r));
}

bool FakeSignalServer::Scripted::play(httplib::Response& res) {
  reply(res, answer.status, answer.body, answer.content_type);
  return times > 0 && --times == 0;
}

bool FakeSignalServer::take_scripted(const std::string& path, httplib::Response& res) {
  auto it = scripted_.find(path);
  if (it == scripted_.end()) return false;
  if (it->second.play(res)) scripted_.erase(it);
  return true;
}

bool FakeSignalServer::authorize(const httplib::Request& req, httplib::Response& res) {
  if (refuse_all_ != 0) {
    reply_error(res, refuse_all_, "access_denied");
    return false;
  }
  const std::string header = req.get_header_value("Authorization");
  if (header != "Bearer " + access_token_) {
    reply_error(res, 401, "invalid_token");
    return false;
  }
  if (access_refusal_ != 0) {
    reply_error(res, access_refusal_, "token_expired");
    return false;
  }
  return true;
}

void FakeSignalServer::issue_tokens(httplib::Response& res) {
  ++issued_;
  access_token_ = fmt::format("access-{}-{}", issued_, random_hex(8));
  refresh_token_ = fmt::format("refresh-{}-{}", issued_, random_hex(8));
  access_refusal_ = 0;
  reply(res, 200,
        Json{{"access_token", access_token_},
             {"refresh_token", refresh_token_},
             {"expires_in", 3600},
             {"token_type", "Bearer"}}
            .dump());
}

void FakeSignalServer::handle_token(const httplib::Request& req, httplib::Response& res) {
  ++token_requests_;
  if (token_script_) {
    if (token_script_->play(res)) token_script_.reset();
    return;
  }
  if (req.get_header_value("Content-Type") != "application/json")
    return reply_error(res, 415, "unsupported_media_type");
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) return reply_error(res, 400, "invalid_request");
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body->find(key);
    if (it == body->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto grant = text("grant_type");
  if (grant == "authorization_code") {
    const auto code = text("code");
    const auto verifier = text("code_verifier");
    const auto redirect = text("redirect_uri");
    if (!code || !verifier || !redirect) return reply_error(res, 400, "invalid_request");
    auto it = grants_.find(*code);
    if (it == grants_.end()) return reply_error(res, 400, "invalid_grant");
    const Grant g = it->second;
    grants_.erase(it);  // a code is good for one exchange
    if (base64_url_nopad(sha256(*verifier)) != g.challenge || *redirect != g.redirect_uri)
      return reply_error(res, 400, "invalid_grant");
    return issue_tokens(res);
  }
  if (grant == "refresh_token") {
    const auto refresh = text("refresh_token");
    if (!refresh || *refresh != refresh_token_) return reply_error(res, 400, "invalid_grant");
    return issue_tokens(res);
  }
  reply_error(res, 400, "unsupported_grant_type");
}

void FakeSignalServer::install_routes() {
  // A route's handler: under the lock, after the request is logged, unless a scripted answer
  // for the path takes its place.
  const auto served = [this](auto handle) {
    return [this, handle](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      record(req);
      if (take_scripted(req.path, res)) return;
      handle(req, res);
    };
  };

  // GET of one strategy's stored body after the bearer check, 404 when the strategy has none.
  const auto by_strategy = [this, served](const std::map<std::string, std::string>& bodies) {
    return served([this, &bodies](const httplib::Request& req, httplib::Response& res) {
      if (!authorize(req, res)) return;
      auto it = bodies.find(req.get_param_value("strategy_id"));
      if (it == bodies.end()) return reply_error(res, 404, "not_found");
      reply(res, 200, it->second);
    });
  };
  server_.http().Get("/v1/artifact/latest", by_strategy(envelopes_));
  server_.http().Get("/v1/backtest/curve", by_strategy(curves_));

  server_.http().Get(
      "/oauth/authorize", served([this](const httplib::Request& req, httplib::Response& res) {
        const std::string redirect = req.get_param_value("redirect_uri");
        const std::string challenge = req.get_param_value("code_challenge");
        const std::string state = req.get_param_value("state");
        // A real server sends the browser only back to a loopback address.
        if (!redirect.starts_with("http://127.0.0.1:") || challenge.size() != 43 || state.empty())
          return reply(res, 400, "<p>invalid authorization request</p>", "text/html");
        std::string location = redirect + "?state=" + url_encode(state);
        if (!authorize_without_code_) {
          std::string code = next_code_ ? *next_code_ : random_hex(16);
          next_code_.reset();
          grants_[code] = Grant{challenge, redirect};
          location += "&code=" + url_encode(code);
        } else {
          location += "&error=access_denied";
        }
        res.status = 302;
        res.set_header("Location", location);
        res.set_content("", "text/html");
      }));

  server_.http().Post("/oauth/token",
                      served([this](const httplib::Request& req, httplib::Response& res) {
                        handle_token(req, res);
                      }));

  const auto report = served([this](const httplib::Request&, httplib::Response& res) {
    reply(res, report_status_, R"({"ok":true})");
  });
  server_.http().Post("/v1/client-error", report);
  server_.http().Post("/v1/feedback", report);

  // Anything else is logged and answered 404 (scripted faults apply to any path).
  const auto other = served(
      [](const httplib::Request&, httplib::Response& res) { reply_error(res, 404, "not_found"); });
  server_.http().Get(".*", other);
  server_.http().Post(".*", other);
}

}  // namespace morvik::test
