#pragma once
// What the HTTP client sets on each request for the TLS library curl was built with. Platform
// variants: http_tls_linux.cpp (OpenSSL) beside http_tls_windows.cpp (Schannel). They sit here,
// below platform/, because every client of every layer needs the setting: a hook handed down from
// the program's entry could be left out, and the keys would then be logged without a sign.

#include <curl/curl.h>

namespace morvik::detail {

// Keeps the session keys of the request's TLS connections out of any key-log file. With OpenSSL,
// libcurl appends them to the file named by the SSLKEYLOGFILE environment variable, which would let
// whoever sets the environment decrypt traffic that carries the exchange key and passphrase.
// False when the option cannot be set (the request must then not be sent).
bool keep_tls_keys_private(CURL* curl);

}  // namespace morvik::detail
