#pragma once
// In-memory doubles for unit tests of the exchange client: a transport that records every request
// and answers from a script by path, and a clock that stands still.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "brokers/okx/transport.h"

namespace morvik::brokers::okx::test {

// Records every request and answers by path (the part before "?"). A path without a script is
// answered 404.
class ScriptedTransport final : public Transport {
 public:
  struct Answer {
    bool fails = false;
    TransportResponse response;
    TransportError error;
  };

  // Every request to `path` gets this reply (until replaced).
  void reply(const std::string& path, uint16_t status, std::string body) {
    answers_[path] = Answer{false, {status, std::move(body)}, {}};
  }
  void fail(const std::string& path, std::string message) {
    answers_[path] = Answer{true, {}, TransportError::http(std::move(message))};
  }

  std::expected<TransportResponse, TransportError> send(const TransportRequest& request) override {
    sent.push_back(request);
    const std::string path = request.path.substr(0, request.path.find('?'));
    auto it = answers_.find(path);
    if (it == answers_.end()) return TransportResponse{404, R"({"code":"404","msg":"no script"})"};
    if (it->second.fails) return std::unexpected(it->second.error);
    return it->second.response;
  }

  std::vector<TransportRequest> sent;

 private:
  std::map<std::string, Answer> answers_;
};

// A clock that always reads the same instant.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(UtcTime t) : t_(t) {}
  UtcTime now() override { return t_; }
  void set(UtcTime t) { t_ = t; }

 private:
  UtcTime t_;
};

}  // namespace morvik::brokers::okx::test
