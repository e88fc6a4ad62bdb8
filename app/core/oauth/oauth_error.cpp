#include "app/core/oauth/oauth_error.h"

#include <fmt/format.h>

namespace morvik::core::oauth {

std::string OAuthError::text() const {
  switch (kind) {
    case Kind::Bind:
      return fmt::format("loopback 리스너 바인드 실패: {}", detail);
    case Kind::CallbackTimeout:
      return "콜백 대기 시간 초과";
    case Kind::BadCallback:
      return "콜백 요청 파싱 실패";
    case Kind::StateMismatch:
      return "state 불일치 (CSRF) — 요청 무시";
    case Kind::TokenRequest:
      return fmt::format("토큰 엔드포인트 요청 실패: {}", detail);
    case Kind::TokenRejected:
      return fmt::format("토큰 엔드포인트 거부: HTTP {}", status);
    case Kind::TokenParse:
      return fmt::format("토큰 응답 파싱 실패: {}", detail);
  }
  return "로그인 실패";
}

}  // namespace morvik::core::oauth
