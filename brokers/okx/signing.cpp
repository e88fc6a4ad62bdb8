#include "brokers/okx/signing.h"

#include "base/crypto.h"

namespace morvik::brokers::okx {

std::string sign_request(std::string_view timestamp, std::string_view method,
                         std::string_view request_path, std::string_view body,
                         std::string_view secret) {
  std::string prehash;
  prehash.reserve(timestamp.size() + method.size() + request_path.size() + body.size());
  prehash.append(timestamp).append(method).append(request_path).append(body);
  return base64_standard(hmac_sha256(secret, prehash));
}

}  // namespace morvik::brokers::okx
