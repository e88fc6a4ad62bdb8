#include "platform/single_instance.h"

namespace morvik::platform {

std::string ending_copy_stuck_text(unsigned long pid, std::chrono::milliseconds waited,
                                   std::string_view what_to_do) {
  const std::string copy =
      pid != 0 ? "먼저 실행된 Morvik(프로세스 " + std::to_string(pid) + ")" : "먼저 실행된 Morvik";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  return copy + "이 끝나는 중이라고 답한 뒤 " + std::to_string(seconds) +
         "초를 기다려도 끝나지 않음 — " + std::string(what_to_do);
}

}  // namespace morvik::platform
