#include <openssl/ssl.h>

#include "base/http_tls.h"

namespace morvik::detail {
namespace {

// Runs on each new TLS context, after libcurl has set it up (its key-log callback included).
CURLcode without_key_log(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(ssl_ctx), nullptr);
  return CURLE_OK;
}

}  // namespace

bool keep_tls_keys_private(CURL* curl) {
  return curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, without_key_log) == CURLE_OK;
}

}  // namespace morvik::detail
