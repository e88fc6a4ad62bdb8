#pragma once
// The shell's error and feedback reporter: the install id of this installation, the application
// version, and the limiter of error reports; reports and feedback go to the built-in signal
// server, never to the server of the settings. Shared by reference count; only the limiter
// changes after creation. Every text is redacted (patterns) and has the exact stored secrets
// removed before it is built into a report.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/report/error_report_limiter.h"
#include "app/core/report/reports.h"
#include "app/shell/telemetry/known_secrets.h"
#include "base/time.h"

namespace morvik::shell {

using core::report::ClientErrorReport;

// Starts `work` on a new thread that nobody waits for; false when no thread could be started.
using ReportSpawner = std::function<bool(std::function<void()> work)>;
// A detached thread with the default stack.
bool spawn_detached(std::function<void()> work);

struct TelemetryOptions {
  MonotonicClock* monotonic = &steady_clock();  // the limiter's seconds
  Clock* wall = &system_clock();                // occurred_at of the reports
  ReportSpawner spawn = spawn_detached;         // the threads of background reports
  KnownSecrets* secrets = &known_secrets();     // exact values removed from every text
  // Called just before each error report is sent (tests observe or break the sending).
  std::function<void(const ClientErrorReport&)> before_send;
};

class Telemetry : public std::enable_shared_from_this<Telemetry> {
 public:
  // Creates the data directory when missing (errors ignored), reads install-id there (kept when
  // it is 32 hexadecimal digits after trimming, else replaced by a new lowercase id, with a
  // warning when it cannot be written), and starts an empty limiter. Never fails.
  static std::shared_ptr<Telemetry> create(const std::filesystem::path& data_dir,
                                           std::string app_version, std::string server_url,
                                           TelemetryOptions options = {});

  const std::string& server_url() const { return server_url_; }
  const std::string& install_id() const { return install_id_; }
  const std::string& app_version() const { return app_version_; }

  // The admission of one error report: the report is built (new trace id, texts cleaned) and the
  // limiter asked under its lock. Send: the trace id and the report; Duplicate: the earlier
  // report's trace id only; rate-limited or a poisoned limiter: neither.
  struct Prepared {
    std::optional<std::string> trace_id;
    std::optional<ClientErrorReport> report;
  };
  Prepared prepare(std::string_view source, std::string_view message);

  // Sends an admitted report on this thread and waits for the answer (a failure is a warning);
  // the trace id, also when the send failed.
  std::optional<std::string> report(std::string_view source, std::string_view message);
  // The same, sent on a new thread; returns at once.
  std::optional<std::string> report_in_background(std::string_view source,
                                                  std::string_view message);
  // One feedback report, sent on this thread without the limiter: its trace id, or the send
  // error's display text.
  std::expected<std::string, std::string> send_feedback(std::string_view category,
                                                        std::string_view message,
                                                        std::optional<std::string_view> contact);

  // One synchronous report of source "panic" (a caught exception at a thread boundary).
  void report_panic(std::string_view what) { (void)report("panic", what); }

  // Sends one admitted report (the body of a background report thread) and logs a failure.
  void send_admitted(const ClientErrorReport& report) const;

  // True when this thread holds the limiter's lock (the panic hook then reports nothing).
  static bool limiter_held_by_this_thread();
  bool limiter_poisoned() const;

 private:
  Telemetry(std::string server_url, std::string install_id, std::string app_version,
            TelemetryOptions options);

  std::string server_url_;
  std::string install_id_;
  std::string app_version_;
  TelemetryOptions options_;
  mutable std::mutex limiter_mutex_;
  bool limiter_poisoned_ = false;  // under limiter_mutex_
  core::report::ErrorReportLimiter limiter_;
};

// The body of one background report thread: sends the report to the reporter's server once and
// logs a failure as "오류 보고 전송 실패({}): {}".
void send_error_report_thread(std::shared_ptr<const Telemetry> reporter, ClientErrorReport report);

}  // namespace morvik::shell
