#pragma once
// The readable part of the body of a failed HTTP answer, for an error text the user reads: a
// server's front may answer with an HTML page and the exchange with its JSON error record, and
// neither belongs in a sentence as it came.

#include <string>
#include <string_view>

namespace morvik {

// The body reduced to plain text: an HTML page to its title (or, without one, its text with the
// tags, scripts and styles left out and the common entities decoded); a JSON record to its
// message and code ("Invalid OK-ACCESS-KEY (code=50111)"), also when the record was cut short;
// any other text as it is. White space is folded to single spaces. Empty when nothing readable
// is left (no body, white space, a page or record without text).
std::string readable_reply_body(std::string_view body);

}  // namespace morvik
