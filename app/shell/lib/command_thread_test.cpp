// The command thread's boundary: a task that throws is handed to the panic report and the thread
// goes on with the next task, even when the report itself throws.
#include "app/shell/lib/command_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvik::shell {
namespace {

using namespace std::chrono_literals;

TEST(CommandThreadTest, AThrowingTaskAndAThrowingReportLeaveTheThreadRunning) {
  std::mutex mutex;
  std::vector<std::string> told;
  std::promise<void> next_ran;
  CommandThread thread("test-commands", [&](const std::string& what) {
    {
      std::lock_guard lock(mutex);
      told.push_back(what);
    }
    throw std::runtime_error("the report failed too");
  });
  thread.push([] { throw std::runtime_error("the task failed"); });
  thread.push([&] { next_ran.set_value(); });
  ASSERT_EQ(next_ran.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(told, std::vector<std::string>{"the task failed"});
}

}  // namespace
}  // namespace morvik::shell
