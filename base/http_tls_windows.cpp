#include "base/http_tls.h"

namespace morvik::detail {

// Schannel keeps no key-log file: nothing to turn off.
bool keep_tls_keys_private(CURL*) { return true; }

}  // namespace morvik::detail
