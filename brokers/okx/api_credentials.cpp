/*
 * Looks through the three credential values in turn and builds its sentence from a fixed field
 * label, so a bad key hides a bad passphrase until the key is corrected.
 */
#include "brokers/okx/api_credentials.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace morvik::brokers::okx {

std::optional<std::string> ApiCredentials::header_safety_error() const {
  const char* field = nullptr;
  if (has_control_char(api_key.view())) {
    field = "API 키";
  } else if (has_control_char(secret.view())) {
    field = "시크릿";
  } else if (has_control_char(passphrase.view())) {
    field = "패스프레이즈";
  }
  if (field == nullptr) return std::nullopt;
  return fmt::format("{}에 제어 문자(줄바꿈 등)가 있어 요청을 보내지 않음 — 키를 다시 확인하세요",
                     field);
}

}  // namespace morvik::brokers::okx
