#pragma once
// How the credential store holds a signal-server token: beside the token, the address of the
// server that issued it, so that a token is sent only to that server. Written and read by the
// shell's token storage; read as well by whatever must know the secret inside an entry (the
// reports leave every stored token out, whichever form its entry has).

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace morvik::core::oauth {

// The longest token stored: longer than any real token, and than the Authorization header any
// server takes.
inline constexpr size_t kMaxTokenBytes = 8192;

// The first line of a token entry of this form.
inline constexpr std::string_view kTokenEntryMarker = "morvik-token/1\n";

// How a token entry holds its token: "morvik-token/1", a line end, the address of the server that
// issued the token (the settings' server_url when it was stored), a line end, and the token. A
// token is sent only to that server: a sign-in cut off between its writes, or a server_url changed
// by hand, leaves tokens that name another server than the settings, and those are never sent
// (the user is asked to sign in again). An entry of an earlier version holds the bare token (no
// line end), which belongs to the server the settings name.
std::string token_entry_text(std::string_view server_url, std::string_view token);

// A token entry read back: the server it names (nothing for the bare token of an earlier version)
// and the token.
struct StoredToken {
  std::optional<std::string> server_url;
  SecretString token;
};

// The entry's server and token, or nothing when it is neither form (its server part missing,
// empty or not text, or its token not one token_text_problem takes).
std::optional<StoredToken> parse_token_entry(std::string_view entry);

// The secret an entry of the tagged form carries, also when the entry is not one parse_token_entry
// takes (the text after its last line end); nothing for a value without the marker.
std::optional<std::string_view> tagged_entry_secret(std::string_view entry);

// Why a token cannot be stored (empty, longer than kMaxTokenBytes, not UTF-8 text, or holding a
// control character, which would end a request header early), or nothing when it can.
std::optional<std::string> token_text_problem(std::string_view token);

// Why `server_url` cannot name the issuer in a token entry (empty, not text, or holding a control
// character, which would end the entry's line early), or nothing.
std::optional<std::string> issuer_problem(std::string_view server_url);

}  // namespace morvik::core::oauth
