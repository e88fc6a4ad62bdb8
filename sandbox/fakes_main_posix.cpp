// morvik-fakes: the sandbox's outside world as one process (run_fakes_process), serving until
// SIGTERM or SIGINT and then stopping cleanly.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "sandbox/sandbox_services.h"

int main(int argc, char** argv) {
  // Blocked before any server thread starts, so that every thread inherits the mask and only
  // sigwait below takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  return morvik::test::sandbox::run_fakes_process(
      argc, argv, static_cast<long>(getpid()), [&stop_signals] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        return fmt::format("on signal {}", signal_number);
      });
}
