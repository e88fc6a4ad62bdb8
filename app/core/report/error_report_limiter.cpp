#include "app/core/report/error_report_limiter.h"

namespace morvik::core::report {
namespace {

// Seconds from `then` to `now`; an instant after now counts as 0 s ago.
uint64_t since(uint64_t then, uint64_t now) { return then > now ? 0 : now - then; }

}  // namespace

ReportAdmission ErrorReportLimiter::check(const std::string& source, const std::string& message,
                                          const std::string& trace_id, uint64_t now) {
  auto key = std::make_pair(source, message);
  if (auto it = recent_.find(key);
      it != recent_.end() && since(it->second.admitted_at, now) < kDuplicateWindowSeconds)
    return ReportAdmission{ReportAdmission::Kind::Duplicate, it->second.trace_id};

  if (since(window_start_, now) < kCountingWindowSeconds) {
    if (sent_in_window_ >= kMaxPerWindow)
      return ReportAdmission{ReportAdmission::Kind::RateLimited};
  } else {
    window_start_ = now;
    sent_in_window_ = 0;
  }

  if (recent_.size() >= kMaxRecent) {
    prune_expired(now);
    if (recent_.size() >= kMaxRecent) recent_.clear();
  }
  recent_.insert_or_assign(std::move(key), Entry{now, trace_id});
  ++sent_in_window_;
  return ReportAdmission{ReportAdmission::Kind::Send};
}

void ErrorReportLimiter::prune_expired(uint64_t now) {
  std::erase_if(recent_, [now](const auto& kv) {
    return since(kv.second.admitted_at, now) >= kDuplicateWindowSeconds;
  });
}

}  // namespace morvik::core::report
