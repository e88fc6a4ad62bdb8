#pragma once
// Admission of client-error reports: the same (source, message) at most once per 600 s, at most
// 20 reports per fixed 60 s window. Times are whole seconds of a monotonic clock
// (MonotonicClock::seconds()), passed in by the owner, who serialises the calls.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace morvik::core::report {

struct ReportAdmission {
  enum class Kind {
    Send,         // admitted: send it
    Duplicate,    // do not send; answer with the earlier report's trace id
    RateLimited,  // do not send
  };
  Kind kind = Kind::Send;
  std::string trace_id;  // Duplicate
  friend bool operator==(const ReportAdmission&, const ReportAdmission&) = default;
};

class ErrorReportLimiter {
 public:
  static constexpr uint64_t kDuplicateWindowSeconds = 600;
  static constexpr uint64_t kCountingWindowSeconds = 60;
  static constexpr uint32_t kMaxPerWindow = 20;
  static constexpr size_t kMaxRecent = 64;

  // Empty, with the counting window starting at `start`.
  explicit ErrorReportLimiter(uint64_t start) : window_start_(start) {}

  // The admission of one report (its redacted source and message and its trace id) at `now`;
  // records it when admitted.
  ReportAdmission check(const std::string& source, const std::string& message,
                        const std::string& trace_id, uint64_t now);

  // Removes every entry admitted 600 s or more before now.
  void prune_expired(uint64_t now);

  size_t recent_size() const { return recent_.size(); }
  uint32_t sent_in_window() const { return sent_in_window_; }

 private:
  struct Entry {
    uint64_t admitted_at;
    std::string trace_id;
  };
  uint64_t window_start_;
  uint32_t sent_in_window_ = 0;
  std::map<std::pair<std::string, std::string>, Entry> recent_;
};

}  // namespace morvik::core::report
