#pragma once
// One running copy of the program per user and data folder. The first copy holds a lock in the
// data folder for its whole life and listens beside it; a later start finds the lock taken, asks
// the first copy to show its window and ends. The lock dies with the process (and is not handed
// to a program the process starts), so a crashed copy never blocks the next start. A lock that
// cannot be used fails the claim: no copy runs without it.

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

struct InstanceClaim {
  // Set for the first copy. Null: another copy runs.
  std::unique_ptr<InstanceLock> lock;
  // For a later copy: whether the first copy took the request to show its window.
  bool first_copy_told = false;
};

// Claims the program's single instance in `dir` (created when missing). While the claim is held,
// `on_show` is called, on a thread of the claim's own, each time a later start of the same user
// asks for the window. Fails, with a sentence naming the lock file and the system's text, when the
// folder or the lock file cannot be used.
std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                std::function<void()> on_show);

}  // namespace morvik::platform
