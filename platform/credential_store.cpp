/*
 * Joins an entry's two names into its target name and vets them, service before name, so when both
 * are bad only the service's fault is reported. Neither step touches a store.
 */
#include "platform/credential_store.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace morvik::platform {

namespace {

std::expected<void, CredentialStoreError> check_name(std::string_view what, std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(CredentialStoreError{CredentialStoreError::Kind::InvalidName,
                                                fmt::format("{}{}", what, why)});
  };
  // Each reason begins with a Korean particle that joins `what` without a space, so `what` must
  // end in a final consonant, as 이름 does.
  if (text.empty()) return refuse("이 비어 있음");
  if (!utf8_valid(text)) return refuse("이 올바른 UTF-8이 아님");
  if (has_control_char(text)) return refuse("에 제어 문자가 있음");
  return {};
}

}  // namespace

std::string credential_target(std::string_view service, std::string_view name) {
  return fmt::format("{}.{}", name, service);
}

std::expected<void, CredentialStoreError> check_entry_names(std::string_view service,
                                                            std::string_view name) {
  if (auto ok = check_name("자격 증명 서비스 이름", service); !ok) return ok;
  return check_name("자격 증명 항목 이름", name);
}

}  // namespace morvik::platform
