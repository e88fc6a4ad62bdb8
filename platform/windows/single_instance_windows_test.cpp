// A later start on Windows that cannot reach the first copy: the lock file in the (roaming) data
// folder is held, but the events that would reach its holder do not exist in this log-on session,
// as for a copy in another session of the same user or on another PC that shares the folder.
// This test holds the lock file itself, as such a copy does, without any events.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "platform/single_instance.h"

namespace morvik::platform {
namespace {

// The lock file held as a first copy holds it, with its note written in.
HANDLE hold_as_elsewhere(const std::filesystem::path& dir, unsigned long pid) {
  std::filesystem::create_directories(dir);
  HANDLE file =
      ::CreateFileW((dir / L"instance.lock").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  const std::string note = instance_note(pid);
  DWORD written = 0;
  ::WriteFile(file, note.data(), static_cast<DWORD>(note.size()), &written, nullptr);
  return file;
}

TEST(SingleInstanceWindows, AFirstCopyThatCannotBeReachedIsNamedOrFollowedOnceItEnds) {
  const auto dir = std::filesystem::temp_directory_path() / ("morvik-instance-" + random_hex(6));
  HANDLE elsewhere = hold_as_elsewhere(dir, 4321);
  ASSERT_NE(elsewhere, INVALID_HANDLE_VALUE) << ::GetLastError();
  auto second = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
  ASSERT_FALSE(second && second->lock) << "a second copy runs beside the first";
  ASSERT_FALSE(second) << "ended in silence, as if the window had come forward";
  EXPECT_EQ(second.error(),
            "실행 중인 Morvik(프로세스 4321)에 닿지 않아 그 창을 앞으로 가져올 수 없음 — 같은 "
            "사용자의 다른 로그온 세션이나 이 데이터 폴더를 함께 쓰는 다른 PC에서 실행 중이거나 "
            "응답하지 않는 것이면 그 Morvik을 끝낸 뒤 다시 시작하세요");

  // That copy ends a second later: the start is the first copy.
  std::thread ends([elsewhere] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::CloseHandle(elsewhere);
  });
  auto third = claim_single_instance(dir, [] { return ShowAnswer::Shown; });
  ends.join();
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->lock) << "the start gave up before the first copy let go";
  EXPECT_TRUE(third->waited_for_earlier_copy);
  third->lock.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morvik::platform
