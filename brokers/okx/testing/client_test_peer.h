#pragma once
// Test access to an OkxClient's memory of its last pre-check and execution, which only the
// pre-check and the execution change: a test seeds what they would have left behind, so that the
// read-back and an execution's fresh start are checked on their own.

#include <map>
#include <optional>
#include <string>

#include "brokers/okx/client.h"

namespace morvik::brokers::okx::test {

class OkxClientTestPeer {
 public:
  static std::optional<std::string>& last_run_id(OkxClient& c) { return c.last_run_id_; }
  static std::map<std::string, InstrumentSpec>& instruments(OkxClient& c) { return c.instruments_; }
  static std::map<std::string, IntentRecord>& intents(OkxClient& c) { return c.intents_; }
};

}  // namespace morvik::brokers::okx::test
