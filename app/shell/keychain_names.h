#pragma once
// The credential-store names of the shell: the service and its three entries.

#include <string_view>

namespace morvik::shell {

inline constexpr std::string_view kKeychainService = "morvik";
inline constexpr std::string_view kApiKeyEntry = "okx-api-key";
inline constexpr std::string_view kAccessTokenEntry = "subscription-token";
inline constexpr std::string_view kRefreshTokenEntry = "subscription-refresh-token";

}  // namespace morvik::shell
