#include "app/shell/telemetry/panic_hook.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace morvik::shell {

namespace {

// The longest the hook waits for its report (twice the report client's time-out).
constexpr auto kReportWait = std::chrono::seconds(10);

std::shared_ptr<Telemetry>* g_reporter = nullptr;  // set once, never freed
std::mutex g_install_mutex;
std::atomic<bool> g_panicking{false};
thread_local bool t_in_hook = false;

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void end_process(int status = kPanicExitStatus) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(status);
}

// Sends the report on a helper thread and waits for it a bounded time, so that a lock the
// panicking thread holds can never keep the hook waiting for ever.
void report_bounded(const std::shared_ptr<Telemetry>& reporter, const std::string& message) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  try {
    std::thread([reporter, message, done] {
      t_in_hook = true;  // a panic inside the report ends the process without another one
      reporter->report("panic", message);
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->cv.notify_all();
    }).detach();
  } catch (...) {
    return;  // no thread: the panic goes unreported
  }
  std::unique_lock lock(done->mutex);
  done->cv.wait_for(lock, kReportWait, [&] { return done->done; });
}

[[noreturn]] void on_terminate() {
  if (t_in_hook) {
    write_stderr("Morvik panic while reporting a panic\n");
    end_process();
  }
  t_in_hook = true;
  std::string message;
  try {
    message = panic_text(std::current_exception());
  } catch (...) {
    message = "<unknown>:0: panic text unavailable";
  }
  if (g_panicking.exchange(true)) {
    // Another thread is reporting its panic and will end the process.
    write_stderr(fmt::format("Morvik panic: {}\n", message));
    std::this_thread::sleep_for(kReportWait + std::chrono::seconds(2));
    end_process();
  }
  std::shared_ptr<Telemetry> reporter;
  {
    std::lock_guard lock(g_install_mutex);
    if (g_reporter) reporter = *g_reporter;
  }
  if (reporter && !Telemetry::limiter_held_by_this_thread()) report_bounded(reporter, message);
  write_stderr(fmt::format("Morvik panic: {}\n", message));
  end_process();
}

// The file's own name: the build's folders say nothing, and a long path would be taken for a
// token by the report's redaction.
std::string_view file_name_only(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), where);
}

void panic_start_failure(std::string_view framework_error, std::source_location where) {
  const std::string sentence = fmt::format("Morvik 셸 기동 실패: {}", framework_error);
  std::shared_ptr<Telemetry> reporter;
  {
    std::lock_guard lock(g_install_mutex);
    if (g_reporter) reporter = *g_reporter;
  }
  // Reported as the panic it is, once, unless another panic is being reported already.
  if (reporter && !t_in_hook && !Telemetry::limiter_held_by_this_thread() &&
      !g_panicking.exchange(true)) {
    t_in_hook = true;
    report_bounded(reporter, fmt::format("{}:{}: {}", file_name_only(where.file_name()),
                                         where.line(), sentence));
  }
  write_stderr(sentence + "\n");
  end_process(kStartFailureExitStatus);
}

std::string panic_text(std::exception_ptr error) {
  if (!error) return "<unknown>:0: std::terminate called without an active exception";
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return fmt::format("{}:{}: {}", file_name_only(p.where().file_name()), p.where().line(),
                       p.what());
  } catch (const std::exception& e) {
    return fmt::format("<unknown>:0: {}", e.what());
  } catch (...) {
    return "<unknown>:0: non-string panic payload";
  }
}

void install_panic_hook(std::shared_ptr<Telemetry> reporter) {
  {
    std::lock_guard lock(g_install_mutex);
    if (!g_reporter) g_reporter = new std::shared_ptr<Telemetry>();
    *g_reporter = std::move(reporter);
  }
  std::set_terminate(on_terminate);
}

}  // namespace morvik::shell
