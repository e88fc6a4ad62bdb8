#pragma once
// The signature of a private exchange request.

#include <string>
#include <string_view>

namespace morvik::brokers::okx {

// Base64 (standard, padded) of HMAC-SHA256 keyed with the secret over timestamp + method +
// request path (with "?" and query) + body, concatenated without separators.
std::string sign_request(std::string_view timestamp, std::string_view method,
                         std::string_view request_path, std::string_view body,
                         std::string_view secret);

}  // namespace morvik::brokers::okx
