#pragma once
// One running copy of the program per user and data folder. The first copy holds a lock in the
// data folder for its whole life and listens beside it; a later start finds the lock taken, asks
// the first copy to show its window and ends. A first copy that is already ending (it waits for a
// run to finish) says so, and the later start then waits for its end and goes on as the first
// copy. The lock dies with the process (and is not handed to a program the process starts), so a
// crashed copy never blocks the next start. A lock that cannot be used fails the claim: no copy
// runs without it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace morvik::platform {

// The first copy's claim; held until the process ends.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// What the first copy answers a later start's request for its window.
enum class ShowAnswer {
  Shown,   // the window is brought to the front; the later start ends
  Ending,  // this copy is ending; the later start waits for the lock
};

struct InstanceClaim {
  // Set for the first copy. Null: another copy runs.
  std::unique_ptr<InstanceLock> lock;
  // For a later copy: whether the first copy took the request to show its window.
  bool first_copy_told = false;
  // For the first copy: whether it waited for an earlier copy that was ending.
  bool waited_for_earlier_copy = false;
};

// Claims the program's single instance in `dir` (created when missing). While the claim is held,
// `on_show` is called, on a thread of the claim's own, each time a later start of the same user
// asks for the window, and its answer is passed back. When the first copy answers Ending, the
// claim waits until that copy has ended and then is the first copy. Fails, with a sentence naming
// the lock file and the system's text, when the folder or the lock file cannot be used.
std::expected<InstanceClaim, std::string> claim_single_instance(
    const std::filesystem::path& dir, std::function<ShowAnswer()> on_show);

}  // namespace morvik::platform
