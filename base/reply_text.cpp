/*
 * Turns a raw reply body into one line of plain text by choosing a path from its first character.
 * The body is first trimmed and made valid UTF-8; then a brace or bracket leads to the JSON path,
 * markup to the HTML path, and anything else goes straight to white-space folding. The JSON path
 * prefers a real parse and falls back to a textual scan when parsing fails. The helpers share no
 * state and return owned strings, and text from each path passes through the same folding step.
 */
#include "base/reply_text.h"

#include <optional>

#include "base/json.h"
#include "base/utf8.h"

namespace morvik {

namespace {

// Position of `needle` in `text` compared without the case of ASCII letters, from `from`; npos if
// none.
size_t reply_find_nocase(std::string_view text, std::string_view needle, size_t from = 0) {
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (ascii_iequals(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// Every run of white space or control characters as one space, none at the ends.
std::string reply_fold_space(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed
    // and would count as white space.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      gap = true;
      continue;
    }
    // The space is written only once another visible byte follows, so a leading or trailing run
    // adds nothing.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return std::string(trim(out));
}

// Decodes in a single pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<".
// An ampersand that starts none of the listed names is copied unchanged.
std::string reply_decode_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""},
      {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}, {"&#160;", " "},
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool matched = false;
    if (text[i] == '&') {
      for (const auto& [name, value] : kEntities) {
        if (text.substr(i, name.size()) == name) {
          out += value;
          i += name.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

// The text of an HTML fragment: tags dropped (a tag cut off at the end with them), the contents
// of scripts, styles and comments left out.
std::string reply_html_text(std::string_view html) {
  std::string out;
  for (size_t i = 0; i < html.size();) {
    if (html[i] != '<') {
      out += html[i++];
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      const size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      out += ' ';
      continue;
    }
    bool skipped = false;
    for (std::string_view element : {"script", "style"}) {
      // Only the bytes right after '<' are compared, so a result of 0 means the tag name starts
      // with this element. The whole element is then skipped up to its closing tag, which keeps a
      // '<' inside a script from being read as markup.
      if (reply_find_nocase(html.substr(i + 1, element.size()), element) == 0) {
        const std::string close = "</" + std::string(element);
        const size_t end = reply_find_nocase(html, close, i + 1);
        const size_t after = end == std::string_view::npos ? end : html.find('>', end);
        i = after == std::string_view::npos ? html.size() : after + 1;
        skipped = true;
        break;
      }
    }
    if (!skipped) {
      const size_t end = html.find('>', i);
      i = end == std::string_view::npos ? html.size() : end + 1;
    }
    // A space stands in for each tag, so "</h1><p>" does not join the words on either side;
    // folding later merges the extras.
    out += ' ';
  }
  // Entities are decoded after the tags are gone, so an escaped "&lt;b&gt;" stays as text. Folding
  // comes last because "&nbsp;" decodes to a space.
  return reply_fold_space(reply_decode_entities(out));
}

// Requires a plausible tag start, so text such as "<3 retries" is treated as plain. Setting bit
// 0x20 maps 'H' to 'h', which lets one range test cover both cases.
bool reply_looks_like_html(std::string_view text) {
  if (text.empty() || text.front() != '<') return false;
  return text.size() > 1 && (text[1] == '!' || text[1] == '/' || text[1] == '?' ||
                             ((text[1] | 0x20) >= 'a' && (text[1] | 0x20) <= 'z'));
}

std::string reply_from_html(std::string_view html) {
  const size_t open = reply_find_nocase(html, "<title");
  if (open != std::string_view::npos) {
    const size_t start = html.find('>', open);
    if (start != std::string_view::npos) {
      const size_t close = reply_find_nocase(html, "</title", start);
      // A title cut off before its closing tag runs to the end of the input. A title that reduces
      // to nothing falls through to the text of the whole page.
      std::string title = reply_html_text(
          html.substr(start + 1, close == std::string_view::npos ? close : close - start - 1));
      if (!title.empty()) return title;
    }
  }
  return reply_html_text(html);
}

// The value of a member of a JSON record that may have been cut short: a string (escapes kept
// as written, up to its closing quote or the end) or a bare number; none when absent.
std::optional<std::string> reply_scan_member(std::string_view json, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\"";
  // A match not followed by a colon is a value that happens to equal the name, as in
  // {"a":"msg","msg":"x"}, so the search moves on. The search ignores nesting, so it can also find
  // a member of an inner object.
  for (size_t at = json.find(key); at != std::string_view::npos; at = json.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < json.size() &&
           (json[i] == ' ' || json[i] == '\t' || json[i] == '\r' || json[i] == '\n'))
      ++i;
    if (i >= json.size() || json[i] != ':') continue;
    ++i;
    while (i < json.size() &&
           (json[i] == ' ' || json[i] == '\t' || json[i] == '\r' || json[i] == '\n'))
      ++i;
    if (i < json.size() && json[i] == '"') {
      std::string value;
      for (++i; i < json.size() && json[i] != '"'; ++i) {
        // Stepping over the backslash keeps an escaped quote from ending the value.
        if (json[i] == '\\' && i + 1 < json.size()) ++i;
        value += json[i];
      }
      return value;
    }
    std::string value;
    while (i < json.size() && ((json[i] >= '0' && json[i] <= '9') || json[i] == '-'))
      value += json[i++];
    // Nothing collected means the value is neither a string nor a number, for example null, so a
    // later occurrence of the key is tried.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::string> reply_member(const Json& record, std::string_view name) {
  const auto it = record.find(name);
  if (it == record.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // A numeric code gives the same text as a quoted one: 50001 and "50001" both yield 50001.
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

// Blank parts count as absent: a message alone stands without a suffix, a code alone gives
// "code=50110", and neither gives an empty string.
std::string reply_code_and_message(const std::optional<std::string>& code,
                                   const std::optional<std::string>& message) {
  const std::string msg = message ? reply_fold_space(*message) : std::string();
  const std::string c = code ? reply_fold_space(*code) : std::string();
  if (c.empty()) return msg;
  if (msg.empty()) return "code=" + c;
  return msg + " (code=" + c + ")";
}

// Order is priority: the first name with a non-blank value wins, so "error_description" is
// preferred to the terser "error".
constexpr std::string_view kReplyMessageNames[] = {"msg", "message", "error_description", "error"};

std::string reply_from_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed && parsed->is_object()) {
    std::optional<std::string> message;
    for (std::string_view name : kReplyMessageNames) {
      message = reply_member(*parsed, name);
      if (message && !trim(*message).empty()) break;
    }
    return reply_code_and_message(reply_member(*parsed, "code"), message);
  }
  // Valid JSON that is not an object, such as [1,2], has no members to report; only input that
  // failed to parse reaches the scan below.
  if (parsed) return {};
  std::optional<std::string> message;
  for (std::string_view name : kReplyMessageNames) {
    message = reply_scan_member(text, name);
    if (message && !trim(*message).empty()) break;
  }
  return reply_code_and_message(reply_scan_member(text, "code"), message);
}

}  // namespace

std::string readable_reply_body(std::string_view body) {
  const std::string text = utf8_lossy(trim(body));
  // The calls to front() below need a non-empty string.
  if (text.empty()) return {};
  if (text.front() == '{' || text.front() == '[') return reply_from_json(text);
  if (reply_looks_like_html(text)) return reply_from_html(text);
  return reply_fold_space(text);
}

}  // namespace morvik
