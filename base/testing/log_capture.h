#pragma once
// A test's view of the log (a test helper, for tests only): while a LogCapture lives, every line of
// every logger (trace and debug included) is also written to a buffer the test can read; the sink
// and the info level are put back when it goes.

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "base/log.h"

namespace morvik::test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)) {
    set_log_level(spdlog::level::trace);
    add_log_sink(sink_);
  }
  ~LogCapture() {
    remove_log_sink(sink_);
    set_log_level(spdlog::level::info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far.
  std::string text() const { return lines_.str(); }

 private:
  std::ostringstream lines_;
  spdlog::sink_ptr sink_;
};

}  // namespace morvik::test
