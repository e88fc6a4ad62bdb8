#pragma once
// One running copy of the program per user and data folder. The first copy holds a lock in the
// data folder for its whole life and listens beside it; a later start finds the lock taken, asks
// the first copy to show its window and ends. A first copy that is already ending (it waits for a
// run to finish) says so, and the later start then waits for its end and goes on as the first
// copy, but only for a bounded time: a first copy that hangs while ending fails the claim with a
// sentence that names it and says what to do. The lock dies with the process (and is not handed to
// a program the process starts), so a crashed copy never blocks the next start. A lock that cannot
// be used fails the claim: no copy runs without it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// How long a later start waits for a first copy that is ending: longer than that copy waits for
// a run under way before it ends (at most 25 s at log-off), with room for its own end.
inline constexpr std::chrono::milliseconds kEndingCopyWait{40000};

// Claims the program's single instance in `dir` (created when missing). While the claim is held,
// `on_show` is called, on a thread of the claim's own, each time a later start of the same user
// asks for the window, and its answer is passed back. When the first copy answers Ending, the
// claim waits until that copy has ended and then is the first copy; when it has not ended within
// `ending_wait`, the claim fails with a sentence naming that copy (its process id, when known)
// and what the user can do. Fails, with a sentence naming the lock file and the system's text,
// when the folder or the lock file cannot be used, and when the lock file was replaced by another
// file while it was being locked.
std::expected<InstanceClaim, std::string> claim_single_instance(
    const std::filesystem::path& dir, std::function<ShowAnswer()> on_show,
    std::chrono::milliseconds ending_wait = kEndingCopyWait);

// The sentence of a first copy that did not end within `waited`: `pid` names it when known
// (0: not known); `what_to_do` is the platform's advice for ending it.
std::string ending_copy_stuck_text(unsigned long pid, std::chrono::milliseconds waited,
                                   std::string_view what_to_do);

}  // namespace morvik::platform
