#pragma once
// Panics: a programming error that ends the process. `panic` throws a Panic that carries its
// source location; a holder of the runner slot that it unwinds past poisons the slot. The panic
// hook is the process's terminate handler: an exception that nobody catches, on any thread, or a
// call of std::terminate, is reported once with the source "panic" (waiting for the send, at most
// a few seconds), written to standard error, and the process ends with the status 101. A panic
// while the hook reports, or on a thread that holds the reporter's limiter lock, ends the process
// at once without a second report.

#include <exception>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/shell/telemetry/telemetry.h"

namespace morvik::shell {

inline constexpr int kPanicExitStatus = 101;
// The status of a start that stopped because the desktop application could not be built (the
// status a Windows program's runtime gives an aborted process, kept for the scripts that know it).
inline constexpr int kStartFailureExitStatus = 3;

class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Throws a Panic with the caller's location.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// The stop of a process whose desktop application could not be built, with the sentence
// "Morvik 셸 기동 실패: {}" (the framework's error text). Where the panic hook is installed, the
// sentence is reported as a panic (source "panic", with the caller's location, waiting for the
// send at most a few seconds); it is written to standard error and the process ends with
// kStartFailureExitStatus, never by an abort. The user has been shown the sentence before.
[[noreturn]] void panic_start_failure(std::string_view framework_error,
                                      std::source_location where = std::source_location::current());

// "{file}:{line}: {message}" of an exception: a Panic's own location (the file's name without
// its folders); "<unknown>:0" for any other
// exception (C++ keeps no location); "non-string panic payload" as the message of an exception
// that is not a std::exception; a null pointer is a terminate without an exception.
std::string panic_text(std::exception_ptr error);

// Installs the hook that reports through `reporter` (replacing an earlier one of this kind). A
// null reporter installs the hook without reporting: the process entry does so first, so that a
// panic before the reporter exists still ends the process with kPanicExitStatus, not an abort.
void install_panic_hook(std::shared_ptr<Telemetry> reporter);

}  // namespace morvik::shell
