// Any bytes as the reply on an order's own connection, fed to its reader in slices as they might
// arrive: the first bytes of the input choose the cap and where the slices end. The reader must
// end in a reply, a refusal or a wish for more, never a crash; the same bytes in one piece must
// be read alike; and a body never goes past its cap.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http_reply_reader.h"

using morvik::HttpReplyReader;
using morvik::HttpResponse;

namespace {

struct Outcome {
  HttpReplyReader::Step step;
  HttpResponse response;
  bool whole_at_end;
};

// Feeds `bytes` in slices whose lengths come from `cuts`, and ends the connection after them.
Outcome read(std::string_view bytes, std::string_view cuts, size_t cap) {
  Outcome out{HttpReplyReader::Step::More, {}, false};
  HttpReplyReader reader(out.response, cap);
  size_t i = 0;
  while (!bytes.empty() && out.step == HttpReplyReader::Step::More) {
    size_t n = cuts.empty() ? bytes.size() : 1 + static_cast<uint8_t>(cuts[i++ % cuts.size()]) % 64;
    if (n > bytes.size()) n = bytes.size();
    out.step = reader.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (out.step == HttpReplyReader::Step::More) out.whole_at_end = !reader.at_end().has_value();
  if (out.step == HttpReplyReader::Step::Bad && reader.error().empty()) std::abort();
  // Once refused or whole, the reader takes nothing more.
  if (out.step != HttpReplyReader::Step::More &&
      reader.feed("HTTP/1.1 200 OK\r\n\r\n") == HttpReplyReader::Step::More)
    std::abort();
  if (out.response.body.size() > cap) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cap = 1 + data[0] * 64;
  const size_t n_cuts = data[1] % 16;
  if (size < 2 + n_cuts) return 0;
  const std::string_view cuts(reinterpret_cast<const char*>(data) + 2, n_cuts);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2 + n_cuts, size - 2 - n_cuts);

  const Outcome sliced = read(bytes, cuts, cap);
  const Outcome whole = read(bytes, {}, cap);
  if (sliced.step != whole.step || sliced.whole_at_end != whole.whole_at_end) std::abort();
  if (sliced.step != HttpReplyReader::Step::Bad &&
      (sliced.response.status != whole.response.status ||
       sliced.response.body != whole.response.body ||
       sliced.response.headers != whole.response.headers))
    std::abort();
  return 0;
}
