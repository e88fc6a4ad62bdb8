#pragma once
// The reader of the HTTP/1.1 reply on an order's own connection (SingleUseConnection, http.h):
// fed the bytes as they arrive, in slices of any size, it reads the status line and headers
// (interim 1xx replies skipped, a bounded number of them), then the body as its headers frame it
// (Content-Length, chunked, or up to the end of the connection), capped. It refuses rather than
// guesses: a line of the head that does not end in CR LF, a carriage return or NUL inside one, a
// folded header line, an unreadable or doubled Content-Length, a chunk size with anything but a
// chunk extension after its digits, a chunk whose data does not end where its size says, and
// heads, trailers or chunk lines past their bounds. Each byte is looked at once: a peer that sends
// fast cannot make the reader fall behind it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace morvik {

class HttpReplyReader {
 public:
  enum class Step { More, Done, Bad };
  // Every head of one reply together, the interim replies' and the trailer's included.
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  static constexpr size_t kMaxInterimReplies = 8;
  static constexpr size_t kMaxChunkLine = 1024;

  HttpReplyReader(HttpResponse& response, size_t cap) : response_(&response), cap_(cap) {}

  // Takes the next bytes of the connection. Done: the reply is whole (what follows it is not
  // read); Bad: see error().
  Step feed(std::string_view bytes);

  // The connection ended: nothing when the reply is whole, else the text of what is missing.
  std::optional<std::string> at_end() const;

  const std::string& error() const { return error_; }
  // The body went past the cap: reading stopped there.
  bool over_cap() const { return over_; }

 private:
  enum class State { StatusLine, Headers, Body, Chunked, Done };
  enum class Framing { Length, ToEnd };
  enum class ChunkPart { Size, Data, DataEnd, Trailer };

  bool done() const { return state_ == State::Done; }
  Step bad(std::string text);
  Step feed_head(std::string_view& bytes);
  Step head_line(std::string_view line);
  Step status_line(std::string_view line);
  Step end_of_head();
  Step take_body(std::string_view bytes, size_t n);
  Step feed_chunked(std::string_view& bytes);
  Step chunk_line(std::string_view line);

  HttpResponse* response_;
  size_t cap_;
  State state_ = State::StatusLine;
  Framing framing_ = Framing::ToEnd;
  ChunkPart part_ = ChunkPart::Size;
  size_t left_ = 0;
  size_t head_bytes_ = 0;
  size_t interim_ = 0;
  int status_ = 0;
  HttpHeaders headers_;
  std::string line_;
  std::string error_;
  bool over_ = false;
  bool received_any_ = false;
};

namespace detail {

// One header line (without its line end) into `headers`, its name in lower case and its value
// without the blanks around it; a status line (of a reply after 100 Continue, say) drops the
// headers before it, and a line without a colon is skipped.
void take_header_line(std::string_view line, HttpHeaders& headers);

}  // namespace detail

}  // namespace morvik
