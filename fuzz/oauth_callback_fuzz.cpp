// Fuzzes the parsing of the browser's callback request line (the request target, its query and
// the decoding of its values) and of token answers.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/oauth/callback_request.h"
#include "app/core/oauth/token_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvik::core::oauth;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  CallbackVerdict v = judge_callback_line(bytes, "expected-state");
  // Accepted exactly when answered 200; unreadable lines get no answer at all.
  if (v.code.has_value() != (v.response == callback_http_response(true))) __builtin_trap();
  if (!v.code && v.code.error().kind == OAuthError::Kind::BadCallback && !v.response.empty())
    __builtin_trap();

  (void)query_param(bytes, "code");
  (void)query_param(bytes, "");
  (void)parse_token_pair(bytes);
  return 0;
}
