/*
 * Turns a store error into the Korean sentence shown to the user: text() visits the stored
 * variant, and the overload for the alternative it holds formats that alternative's fields.
 */
#include "app/core/store/store_error.h"

#include <fmt/format.h>

namespace morvik::core::store {
namespace {

// With no catch-all overload, an alternative added to StoreError::Variant fails to compile in
// text() until it gets its own text here.
struct TextOf {
  std::string operator()(const StoreError::Sqlite& e) const {
    return fmt::format("SQLite 오류: {}", e.failure.message);
  }
  std::string operator()(const StoreError::SchemaTooNew& e) const {
    return fmt::format(
        "스키마 버전 {}이 지원 범위({})보다 높음 — 다운그레이드/재생성 금지, 기동 중단 (D1)",
        e.found, e.supported);
  }
  std::string operator()(const StoreError::MigrationFailed& e) const {
    return fmt::format("마이그레이션 v{} 실패 — 롤백 후 기동 중단 (데이터 보존): {}", e.version,
                       e.error);
  }
  std::string operator()(const StoreError::DuplicateIntent& e) const {
    return fmt::format("같은 아티팩트 해시({})의 실행 의도가 이미 존재함 — append-only (D4·S5)",
                       e.artifact_hash);
  }
  std::string operator()(const StoreError::Corrupt& e) const {
    return fmt::format("저장소 레코드 손상: {}", e.detail);
  }
  // Returns std::string even for a fixed literal, because std::visit needs one return type from
  // every overload.
  std::string operator()(const StoreError::AccountUnresolved&) const {
    return "기존 실행 기록의 계좌를 확정할 수 없습니다 — 데이터 보존 후 계좌 기록 확인이 "
           "필요합니다";
  }
  std::string operator()(const StoreError::IntentJson& e) const {
    return fmt::format("의도 로그 JSON 파싱 실패: {}", e.error);
  }
  // The hash shown is that of the run still blocking, not of the refused one.
  std::string operator()(const StoreError::UnreconciledIntent& e) const {
    return fmt::format(
        "확인되지 않은 실행 의도({})가 남아 있어 새 실행 의도를 기록하지 않음 — 대조 복구 전까지 "
        "신규 주문 금지",
        e.artifact_hash);
  }
};

}  // namespace

std::string StoreError::text() const { return std::visit(TextOf{}, v_); }

}  // namespace morvik::core::store
