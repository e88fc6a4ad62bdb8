#include "platform/single_instance.h"

#include "base/crypto.h"
#include "base/log.h"

namespace morvik::platform {

namespace {

std::string copy_name(std::string_view which, unsigned long pid) {
  std::string copy = std::string(which) + " Morvik";
  if (pid != 0) copy += "(프로세스 " + std::to_string(pid) + ")";
  return copy;
}

}  // namespace

std::string ending_copy_stuck_text(unsigned long pid, std::chrono::milliseconds waited,
                                   std::string_view what_to_do) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  return copy_name("먼저 실행된", pid) + "이 끝나는 중이라고 답한 뒤 " + std::to_string(seconds) +
         "초를 기다려도 끝나지 않음 — " + std::string(what_to_do);
}

std::string instance_note(unsigned long pid) {
  return std::to_string(pid) + " " + random_hex(8) + "\n";
}

unsigned long note_pid(std::string_view note) {
  unsigned long pid = 0;
  for (size_t i = 0; i < note.size() && i < 20 && note[i] >= '0' && note[i] <= '9'; ++i)
    pid = pid * 10 + static_cast<unsigned long>(note[i] - '0');
  return pid;
}

std::expected<InstanceClaim, std::string> claim_with(InstanceSeat& seat,
                                                     const ClaimBounds& bounds) {
  using Clock = std::chrono::steady_clock;
  // Whether the lock was found taken once: a lock taken afterwards follows an earlier copy.
  bool found_taken = false;
  // Asking the holder for its window (true), or waiting for a holder that said it is ending.
  bool asking = true;
  Clock::time_point ask_until = seat.now() + bounds.reach;
  Clock::time_point ending_until = Clock::time_point::max();
  std::string ending_note;
  for (;;) {
    auto lock = seat.try_lock();
    if (!lock) return std::unexpected(lock.error());
    if (*lock)
      return InstanceClaim{.lock = std::move(*lock), .waited_for_earlier_copy = found_taken};
    found_taken = true;
    if (asking) {
      const auto answer = seat.ask_holder();
      if (answer == ShowAnswer::Shown) return InstanceClaim{.first_copy_told = true};
      if (answer == ShowAnswer::Ending) {
        if (ending_until == Clock::time_point::max()) {
          logger("morvik_platform::instance")->info("먼저 실행된 Morvik이 끝나기를 기다림");
          ending_until = seat.now() + bounds.ending;
        }
        ending_note = seat.holder_note();
        asking = false;
      } else if (seat.now() >= ask_until) {
        const unsigned long pid = note_pid(seat.holder_note());
        return std::unexpected(copy_name("실행 중인", pid) +
                               "에 닿지 않아 그 창을 앞으로 가져올 수 없음 — " +
                               std::string(seat.unreachable_places()) +
                               "에서 실행 중이거나 응답하지 않는 것이면 그 Morvik을 끝낸 뒤 "
                               "다시 시작하세요");
      }
    } else {
      // Another start that waited as well took the lock once the ending copy was gone: this
      // start asks the new holder instead of waiting for a process that has ended.
      if (const std::string note = seat.holder_note(); !note.empty() && note != ending_note) {
        asking = true;
        ask_until = seat.now() + bounds.reach;
        continue;
      }
      if (seat.now() >= ending_until) {
        const unsigned long pid = note_pid(ending_note);
        return std::unexpected(
            ending_copy_stuck_text(pid, bounds.ending, seat.end_copy_advice(pid)));
      }
    }
    seat.pause(bounds.step);
  }
}

}  // namespace morvik::platform
