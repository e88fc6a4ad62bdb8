/*
 * Builds error and feedback reports, cleans their texts and sends them to one server. An error
 * report passes through prepare, which scrubs and builds it and then asks the limiter under a
 * mutex; only an admitted report goes on to send_admitted, either on the calling thread or on one
 * started by the spawner. Feedback takes a shorter path that bypasses the limiter. An exception
 * thrown while the limiter is locked poisons it, and prepare then admits nothing more for the life
 * of the object.
 */
#include "app/shell/telemetry/telemetry.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>

#include "app/core/report/report_sender.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/file_io.h"
#include "platform/system_name.h"

namespace morvik::shell {

namespace {

// Kept per thread because a std::mutex cannot tell who holds it, and a terminate handler that
// locked it again on the same thread could hang.
thread_local bool t_holding_limiter = false;

std::shared_ptr<spdlog::logger> telemetry_log() { return logger("morvik_shell::telemetry"); }

bool is_install_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// A missing, unreadable, non-UTF-8 or malformed file all lead to a new id. If that cannot be
// saved, the id still serves this run and the next start makes another.
std::string load_or_make_install_id(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / u8"install-id";
  if (auto bytes = platform::read_file(file); bytes && bytes->has_value() && utf8_valid(**bytes)) {
    const std::string_view trimmed = trim(**bytes);
    if (is_install_id(trimmed)) return std::string(trimmed);
  }
  std::string id = core::report::new_install_id();
  if (auto written = platform::replace_file(dir / u8"install-id.tmp", file, id); !written)
    telemetry_log()->warn("install-id 저장 실패(이번 실행에만 유효): {}", written.error());
  return id;
}

// Holds the limiter's lock; marks the limiter poisoned when it is left by an exception.
class LimiterLock {
 public:
  LimiterLock(std::mutex& mutex, bool& poisoned)
      : lock_(mutex), poisoned_(poisoned), unwinding_(std::uncaught_exceptions()) {
    t_holding_limiter = true;
  }
  // The body runs before lock_ is destroyed, so the poison flag is still written under the mutex.
  // Comparing counts rather than testing for non-zero matters when the lock is taken during
  // unwinding: entering at 1 and leaving at 1 is a normal exit, while leaving at 2 means the
  // guarded code threw.
  ~LimiterLock() {
    if (std::uncaught_exceptions() > unwinding_) poisoned_ = true;
    t_holding_limiter = false;
  }
  LimiterLock(const LimiterLock&) = delete;
  LimiterLock& operator=(const LimiterLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  bool& poisoned_;
  int unwinding_;
};

}  // namespace

bool spawn_detached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// limiter_ reads the clock through options_, not the moved-from parameter, which works because
// options_ is declared before limiter_ in the class.
Telemetry::Telemetry(std::string server_url, std::string install_id, std::string app_version,
                     TelemetryOptions options)
    : server_url_(std::move(server_url)),
      install_id_(std::move(install_id)),
      app_version_(std::move(app_version)),
      options_(std::move(options)),
      limiter_(options_.monotonic->seconds()) {}

std::shared_ptr<Telemetry> Telemetry::create(const std::filesystem::path& data_dir,
                                             std::string app_version, std::string server_url,
                                             TelemetryOptions options) {
  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  std::string id = load_or_make_install_id(data_dir);
  // The constructor is private, so std::make_shared cannot reach it; shared ownership is needed
  // for shared_from_this in report_in_background.
  return std::shared_ptr<Telemetry>(new Telemetry(std::move(server_url), std::move(id),
                                                  std::move(app_version), std::move(options)));
}

Telemetry::Prepared Telemetry::prepare(std::string_view source, std::string_view message) {
  // Scrubbing and building happen before the limiter is locked, so an exception here does not
  // poison it.
  ClientErrorReport report = core::report::build_client_error_report(
      install_id_, app_version_, options_.secrets->scrub(source), options_.secrets->scrub(message),
      *options_.wall);
  report.os = std::string(platform::system_name());
  core::report::ReportAdmission admission;
  {
    LimiterLock lock(limiter_mutex_, limiter_poisoned_);
    if (limiter_poisoned_) return {};
    admission = limiter_.check(report.source, report.message, report.trace_id,
                               options_.monotonic->seconds());
  }
  switch (admission.kind) {
    case core::report::ReportAdmission::Kind::Send: {
      // Copied first because the report, with its own trace_id, is moved into the result.
      std::string id = report.trace_id;
      return {std::move(id), std::move(report)};
    }
    case core::report::ReportAdmission::Kind::Duplicate:
      return {admission.trace_id, std::nullopt};
    case core::report::ReportAdmission::Kind::RateLimited:
      return {};
  }
  return {};
}

void Telemetry::send_admitted(const ClientErrorReport& report) const {
  if (options_.before_send) options_.before_send(report);
  if (auto sent = core::report::send_client_error(server_url_, report); !sent)
    telemetry_log()->warn("오류 보고 전송 실패({}): {}", report.trace_id, sent.error().text());
}

std::optional<std::string> Telemetry::report(std::string_view source, std::string_view message) {
  Prepared prepared = prepare(source, message);
  if (prepared.report) send_admitted(*prepared.report);
  return prepared.trace_id;
}

std::optional<std::string> Telemetry::report_in_background(std::string_view source,
                                                           std::string_view message) {
  Prepared prepared = prepare(source, message);
  if (prepared.report) {
    // The thread's own reference keeps the reporter alive until the send ends, even if the caller
    // drops its last one.
    std::shared_ptr<const Telemetry> self = shared_from_this();
    const bool started = options_.spawn([self, report = std::move(*prepared.report)]() mutable {
      send_error_report_thread(std::move(self), std::move(report));
    });
    // The limiter has already admitted this report, so the caller still gets its trace id although
    // nothing is sent.
    if (!started)
      telemetry_log()->warn("오류 보고 전송 실패({}): 보고 스레드를 시작하지 못함",
                            *prepared.trace_id);
  }
  return prepared.trace_id;
}

std::expected<std::string, std::string> Telemetry::send_feedback(
    std::string_view category, std::string_view message, std::optional<std::string_view> contact) {
  std::optional<std::string> clean_contact;
  if (contact) clean_contact = options_.secrets->scrub(*contact);
  // This view points into clean_contact, which must outlive the build call; an absent contact
  // stays absent rather than becoming empty text.
  std::optional<std::string_view> contact_view;
  if (clean_contact) contact_view = *clean_contact;
  core::report::FeedbackReport report = core::report::build_feedback_report(
      install_id_, app_version_, category, options_.secrets->scrub(message), contact_view,
      *options_.wall);
  report.os = std::string(platform::system_name());
  if (auto sent = core::report::send_feedback(server_url_, report); !sent)
    return std::unexpected(sent.error().text());
  return report.trace_id;
}

bool Telemetry::limiter_held_by_this_thread() { return t_holding_limiter; }

// Locks the same non-recursive mutex as prepare, so it must not be called while this thread holds
// it.
bool Telemetry::limiter_poisoned() const {
  std::lock_guard lock(limiter_mutex_);
  return limiter_poisoned_;
}

void send_error_report_thread(std::shared_ptr<const Telemetry> reporter, ClientErrorReport report) {
  reporter->send_admitted(report);
}

}  // namespace morvik::shell
