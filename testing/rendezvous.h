#pragma once
// A meeting point of a fixed number of threads, used round after round: arrive_and_wait returns
// once all of them have arrived in the current round. Tests use it instead of std::barrier, whose
// wait in mingw-w64's libstdc++ 12 (it has no futex there) was seen to miss its wake-up and hang
// for good under wine.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace morvik::test {

class Rendezvous {
 public:
  explicit Rendezvous(size_t parties) : parties_(parties) {}

  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    const size_t round = round_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++round_;
      all_arrived_.notify_all();
      return;
    }
    all_arrived_.wait(lock, [&] { return round_ != round; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  const size_t parties_;
  size_t arrived_ = 0;
  size_t round_ = 0;
};

}  // namespace morvik::test
