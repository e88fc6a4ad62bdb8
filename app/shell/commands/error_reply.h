#pragma once
// The one place where an exception that ends a page call becomes the call's error reply, whatever
// road the call takes (answered at once, on the command thread, on the async runtime): the
// dispatcher runs each command body through it, and the page bridge the route around the
// dispatcher and every facility command. The exception is logged, reported as a panic when a
// command body threw it, and answered with the text of the place where it arose.

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/panic_guard.h"

namespace morvik::shell {

// A command's JSON reply, or the error text the page receives.
using InvokeReply = std::expected<OrderedJson, std::string>;

// Where the exception arose.
enum class FailureSite {
  // A body of the command table: reported as a panic ("command {name}: {what}") and answered
  // "명령 실행 중 예기치 못한 내부 오류: {what}".
  CommandBody,
  // The page host around a command: its route to the dispatcher, or a facility command of the
  // host. Answered "명령 처리 중 예기치 않은 오류", without the exception's text.
  PageHost,
};

// The error text answered for `error`, which ended the call of `name` at `site`; logs it, and at
// FailureSite::CommandBody hands it to `report_panic` (which may be empty, and whose own
// exception is dropped).
std::string error_reply(FailureSite site, std::string_view name, const std::exception_ptr& error,
                        const PanicReporter& report_panic = {});

// Runs `body` at a thread boundary: its reply, or error_reply's text when it throws.
InvokeReply run_guarded(FailureSite site, std::string_view name,
                        const std::function<InvokeReply()>& body,
                        const PanicReporter& report_panic = {});

}  // namespace morvik::shell
