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
#include <optional>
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
// asks for the window, and its answer is passed back. A later start that finds the lock taken
// asks its holder for the window, and keeps trying the lock meanwhile, so that a holder that ends
// then is followed at once. When the first copy answers Ending, the claim waits until that copy
// has ended and then is the first copy; when another start takes the lock first, it asks that
// one. Fails with a sentence that names the copy and what the user can do when the holder cannot
// be reached (it runs in another log-on session, on another computer, or no longer answers), and
// when an ending copy has not ended within `ending_wait`. Fails, with a sentence naming the lock
// file and the system's text, when the folder or the lock file cannot be used.
std::expected<InstanceClaim, std::string> claim_single_instance(
    const std::filesystem::path& dir, std::function<ShowAnswer()> on_show,
    std::chrono::milliseconds ending_wait = kEndingCopyWait);

// The sentence of a first copy that did not end within `waited`: `pid` names it when known
// (0: not known); `what_to_do` is the platform's advice for ending it.
std::string ending_copy_stuck_text(unsigned long pid, std::chrono::milliseconds waited,
                                   std::string_view what_to_do);

// The system's side of one claim, one step at a time: an interface, so that the decisions of
// claim_with (which both systems share) are tested without a second process or real time.
class InstanceSeat {
 public:
  virtual ~InstanceSeat() = default;
  // Tries the lock once, without waiting: the first copy's lock when taken, null while another
  // copy holds it, the sentence when the lock cannot be used.
  virtual std::expected<std::unique_ptr<InstanceLock>, std::string> try_lock() = 0;
  // Asks the holder of the lock once for its window: its answer, or nothing when it cannot be
  // reached now (no listener, or no answer in time).
  virtual std::optional<ShowAnswer> ask_holder() = 0;
  // What the holder of the lock wrote down (its instance_note); empty when it cannot be read.
  virtual std::string holder_note() = 0;
  // The platform's advice for ending the copy `pid` (0: not known) that does not end.
  virtual std::string end_copy_advice(unsigned long pid) = 0;
  // Where a copy may run that this start cannot reach.
  virtual std::string_view unreachable_places() = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void pause(std::chrono::milliseconds pause) = 0;
};

struct ClaimBounds {
  // How long a later start tries to reach the holder (which may still be starting, or ending).
  std::chrono::milliseconds reach{3000};
  // How long it waits for a holder that answered Ending.
  std::chrono::milliseconds ending = kEndingCopyWait;
  // The pause between two tries.
  std::chrono::milliseconds step{100};
};

// What the first copy writes beside its lock: its process id, for the sentences of a later start,
// and a mark of this claim, so that a later start sees when another claim took the lock (a
// process id alone may be the same: tests claim in one process).
std::string instance_note(unsigned long pid);
// The process id in a note; 0 when there is none.
unsigned long note_pid(std::string_view note);

// The claim's decisions over `seat`, as claim_single_instance describes them.
std::expected<InstanceClaim, std::string> claim_with(InstanceSeat& seat, const ClaimBounds& bounds);

}  // namespace morvik::platform
