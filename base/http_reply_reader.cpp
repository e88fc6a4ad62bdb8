#include "base/http_reply_reader.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/utf8.h"

namespace morvik {

namespace detail {

void take_header_line(std::string_view line, HttpHeaders& headers) {
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.remove_suffix(1);
  headers.emplace_back(std::move(name), std::string(value));
}

}  // namespace detail

HttpReplyReader::Step HttpReplyReader::feed(std::string_view bytes) {
  if (!error_.empty()) return Step::Bad;
  received_any_ = received_any_ || !bytes.empty();
  while (!bytes.empty() && !done()) {  // what follows a whole reply is not read
    Step step = Step::More;
    if (state_ == State::StatusLine || state_ == State::Headers) {
      step = feed_head(bytes);
    } else if (state_ == State::Chunked) {
      step = feed_chunked(bytes);
    } else {
      step = take_body(bytes, bytes.size());
      bytes = {};
      if (step == Step::More && framing_ == Framing::Length && left_ == 0) {
        state_ = State::Done;
        step = Step::Done;
      }
    }
    if (step != Step::More) return step;
  }
  return done() ? Step::Done : Step::More;
}

std::optional<std::string> HttpReplyReader::at_end() const {
  if (done() || (state_ == State::Body && framing_ == Framing::ToEnd)) return std::nullopt;
  if (!received_any_) return std::string("응답 없이 연결이 끊김");
  return std::string("응답이 끝나기 전에 연결이 끊김");
}

HttpReplyReader::Step HttpReplyReader::bad(std::string text) {
  error_ = std::move(text);
  return Step::Bad;
}

// The head line by line: each line must end in CR LF, and a bare CR or a NUL inside it is
// refused, so that no line can hide part of itself, or another header, from the reader.
HttpReplyReader::Step HttpReplyReader::feed_head(std::string_view& bytes) {
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    const size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
    head_bytes_ += take;
    if (head_bytes_ > kMaxHeadBytes) return bad("응답 헤더가 너무 김");
    line_.append(bytes.substr(0, lf == std::string_view::npos ? take : lf));
    bytes.remove_prefix(take);
    if (lf == std::string_view::npos) return Step::More;
    if (line_.empty() || line_.back() != '\r') return bad("응답 헤더의 줄이 CR LF로 끝나지 않음");
    line_.pop_back();
    if (line_.find_first_of(std::string_view("\r\0", 2)) != std::string::npos)
      return bad("응답 헤더의 줄에 CR·NUL 문자가 있음");
    const Step step = head_line(line_);
    line_.clear();
    if (step != Step::More || (state_ != State::StatusLine && state_ != State::Headers))
      return step;
  }
  return Step::More;
}

HttpReplyReader::Step HttpReplyReader::head_line(std::string_view line) {
  if (state_ == State::StatusLine) return status_line(line);
  if (line.empty()) return end_of_head();
  if (line.front() == ' ' || line.front() == '\t') return bad("응답 헤더가 여러 줄에 걸쳐 있음");
  detail::take_header_line(line, headers_);
  return Step::More;
}

// "HTTP/1.1 200 OK"
HttpReplyReader::Step HttpReplyReader::status_line(std::string_view line) {
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' '))
    return bad("응답의 상태 줄을 읽을 수 없음");
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return bad("응답의 상태 줄을 읽을 수 없음");
    status = status * 10 + (line[i] - '0');
  }
  status_ = status;
  headers_.clear();
  state_ = State::Headers;
  return Step::More;
}

HttpReplyReader::Step HttpReplyReader::end_of_head() {
  if (status_ >= 100 && status_ < 200 && status_ != 101) {  // interim: the next head follows
    if (++interim_ > kMaxInterimReplies) return bad("응답 앞의 중간 응답(1xx)이 너무 많음");
    state_ = State::StatusLine;
    return Step::More;
  }
  response_->status = static_cast<uint16_t>(status_);
  response_->headers = std::move(headers_);
  headers_.clear();

  bool chunked = false;
  std::optional<size_t> length;
  for (const auto& [name, value] : response_->headers) {
    if (name == "transfer-encoding") {
      const size_t comma = value.rfind(',');
      std::string_view last =
          std::string_view(value).substr(comma == std::string::npos ? 0 : comma + 1);
      while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
      chunked = ascii_iequals(last, "chunked");
    } else if (name == "content-length") {
      size_t n = 0;
      if (value.empty() || value.size() > 18) return bad("응답의 Content-Length를 읽을 수 없음");
      for (char c : value) {
        if (c < '0' || c > '9') return bad("응답의 Content-Length를 읽을 수 없음");
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      if (length && *length != n) return bad("응답의 Content-Length가 서로 다름");
      length = n;
    }
  }
  if (status_ == 204 || status_ == 304) {
    state_ = State::Done;
  } else if (chunked) {
    state_ = State::Chunked;
    head_bytes_ = 0;  // the trailer's own bound
  } else if (length) {
    state_ = *length == 0 ? State::Done : State::Body;
    framing_ = Framing::Length;
    left_ = *length;
  } else {
    state_ = State::Body;
    framing_ = Framing::ToEnd;
  }
  return done() ? Step::Done : Step::More;
}

// Up to `n` bytes of the body; the cap ends the reply.
HttpReplyReader::Step HttpReplyReader::take_body(std::string_view bytes, size_t n) {
  if (framing_ == Framing::Length && state_ == State::Body) n = std::min(n, left_);
  std::string& body = response_->body;
  if (body.size() + n > cap_) {
    body.append(bytes.substr(0, cap_ - body.size()));
    over_ = true;
    state_ = State::Done;
    return Step::Done;
  }
  body.append(bytes.substr(0, n));
  if (framing_ == Framing::Length && state_ == State::Body) left_ -= n;
  return Step::More;
}

HttpReplyReader::Step HttpReplyReader::feed_chunked(std::string_view& bytes) {
  while (!bytes.empty()) {
    if (part_ == ChunkPart::Data) {
      const size_t n = std::min(bytes.size(), left_);
      if (take_body(bytes, n) == Step::Done) return Step::Done;
      bytes.remove_prefix(n);
      left_ -= n;
      if (left_ == 0) part_ = ChunkPart::DataEnd;
      continue;
    }
    // A line: the chunk's size, the end of its data, or one of the trailer. A bare LF ends one
    // as CR LF does; nothing of it is a header the reply is read by.
    const size_t lf = bytes.find('\n');
    const size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
    const size_t limit = part_ == ChunkPart::Trailer ? kMaxHeadBytes : kMaxChunkLine;
    if (part_ == ChunkPart::Trailer) {
      head_bytes_ += take;
      if (head_bytes_ > kMaxHeadBytes) return bad("응답의 트레일러가 너무 김");
    } else if (line_.size() + take > limit + 2) {
      return bad("응답의 청크 줄이 너무 김");
    }
    line_.append(bytes.substr(0, lf == std::string_view::npos ? take : lf));
    bytes.remove_prefix(take);
    if (lf == std::string_view::npos) return Step::More;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    const Step step = chunk_line(line_);
    line_.clear();
    if (step != Step::More) return step;
  }
  return Step::More;
}

HttpReplyReader::Step HttpReplyReader::chunk_line(std::string_view line) {
  if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
    return bad("응답의 청크 줄에 CR·NUL 문자가 있음");
  if (part_ == ChunkPart::DataEnd) {
    if (!line.empty()) return bad("응답의 청크가 길이와 맞지 않음");
    part_ = ChunkPart::Size;
    return Step::More;
  }
  if (part_ == ChunkPart::Trailer) {
    if (!line.empty()) return Step::More;
    state_ = State::Done;  // the end of the trailer
    return Step::Done;
  }
  // The size in hexadecimal digits, then nothing, or blanks and a chunk extension (";...").
  size_t size = 0, digits = 0;
  for (; digits < line.size(); ++digits) {
    const char h = line[digits];
    int v = -1;
    if (h >= '0' && h <= '9') v = h - '0';
    if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
    if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
    if (v < 0) break;
    if (digits >= 15) return bad("응답의 청크 길이를 읽을 수 없음");
    size = size * 16 + static_cast<size_t>(v);
  }
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (digits == 0 || (!rest.empty() && rest.front() != ';'))
    return bad("응답의 청크 길이를 읽을 수 없음");
  left_ = size;
  part_ = size == 0 ? ChunkPart::Trailer : ChunkPart::Data;
  return Step::More;
}

}  // namespace morvik
