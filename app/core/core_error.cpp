/*
 * Renders whichever error a CoreError holds as one string, labelling the store, broker, transition
 * and artifact messages by origin.
 */
#include "app/core/core_error.h"

#include <type_traits>

namespace morvik::core {

std::string CoreError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, store::StoreError>) {
          return "저장소: " + e.text();
        } else if constexpr (std::is_same_v<T, brokers::okx::BrokerError>) {
          return "브로커: " + e.text();
        } else if constexpr (std::is_same_v<T, TransitionError>) {
          return "상태 전이 불가: " + e.text();
        } else if constexpr (std::is_same_v<T, ArtifactError>) {
          return "아티팩트 검증: " + e.text();
        } else if constexpr (std::is_same_v<T, UnrecoveredIntent>) {
          return "미복구 실행 의도 존재 — 대조 복구 전까지 신규 주문 금지 (S2·D2)";
        } else if constexpr (std::is_same_v<T, NoVerifiedAccount>) {
          return "검증된 계좌 없음 — K1/K2 키 검증을 통과한 계좌만 포트폴리오 조회 가능 (P3)";
        } else {
          // Any type not matched above lands here, so adding an alternative to Value without its
          // own branch stops the build.
          static_assert(std::is_same_v<T, ResetRefused>);
          // A data member, not a call as above, returned without a prefix.
          return e.text;
        }
      },
      value);
}

}  // namespace morvik::core
