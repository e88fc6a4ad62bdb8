#pragma once
// The command thread: runs the page's synchronous command bodies one at a time, in the order they
// arrived, on one thread of its own, so that the window's main loop never waits for a command.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/panic_guard.h"

namespace morvik::shell {

class CommandThread {
 public:
  using Task = std::function<void()>;
  // Starts the thread, named `name`.
  // `on_panic` is told the text of an exception that ended a task (the panic report); may be
  // empty.
  explicit CommandThread(std::string name, PanicReporter on_panic = {});
  // Lets the thread finish the task it runs, drops the rest and joins it.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues a task behind the ones already queued. A task that throws is logged and handed to the
  // panic report (whose own exception is dropped), and the thread goes on with the next.
  void push(Task task);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::string name_;
  PanicReporter on_panic_;
  std::thread thread_;
};

}  // namespace morvik::shell
