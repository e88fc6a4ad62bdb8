#pragma once
// The one guard at a thread boundary: an exception that would end a thread, a run or a page call
// ends there instead; it is logged and handed to the panic report, and its text is answered. The
// command thread's tasks, the scheduler's steps, a run of the engine and the command bodies all
// go through it.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

// Told the text of an exception that ended a task, a run or a command; reports it as a panic
// would be.
using PanicReporter = std::function<void(const std::string& what)>;

// The text of an exception, for logs and error texts: its what(), else "알 수 없는 예외".
std::string exception_text(const std::exception_ptr& error);

// What becomes of `error`: logged as an error by the logger `log_name` ("{context}: {text}") and
// handed to `report` when there is one (an exception of the report's own is dropped). Answers the
// text.
std::string handle_panic(const std::exception_ptr& error, std::string_view log_name,
                         std::string_view context, const PanicReporter& report);

// Runs `step`; when it throws, the exception goes through handle_panic and its text is answered.
std::optional<std::string> guard_panic(const std::function<void()>& step, std::string_view log_name,
                                       std::string_view context, const PanicReporter& report);

}  // namespace morvik
