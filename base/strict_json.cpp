#include "base/strict_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/secret.h"
#include "base/utf8.h"

namespace morvik {
namespace {

// Input iterator over the text that counts lines and columns as the parser consumes bytes.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, JsonPos* t) : p_(p), t_(t) {}
  const char& operator*() const { return *p_; }
  TrackingIterator& operator++() {
    if (*p_ == '\n') {
      ++t_->line;
      t_->column = 0;
    } else {
      ++t_->column;
    }
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  JsonPos* t_ = nullptr;
};

// Line and column (both from 1, the column in bytes) of a byte offset.
JsonPos line_column(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  JsonPos p{1, 1};
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Calls `visit` on every value of the tree, the root included, without recursion.
template <class Visit>
void for_each_node(JsonNode& root, Visit visit) {
  std::vector<JsonNode*> pending{&root};
  while (!pending.empty()) {
    JsonNode* n = pending.back();
    pending.pop_back();
    visit(*n);
    for (JsonNode& item : n->items) pending.push_back(&item);
    for (JsonNode::Member& m : n->members) pending.push_back(&m.value);
  }
}

// SAX handler building a JsonNode tree, with a depth limit and cleaned-up parser messages.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  Builder(std::string_view text, const JsonPos* tracker, const JsonReadPolicy& policy)
      : text_(text), tracker_(tracker), policy_(policy) {}

  bool null() { return add(scalar(JsonNode::Kind::Null)); }
  bool boolean(bool v) {
    JsonNode n = scalar(JsonNode::Kind::Boolean);
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) {
    JsonNode n = scalar(JsonNode::Kind::Integer);
    n.integer = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    JsonNode n = scalar(JsonNode::Kind::Unsigned);
    n.unsigned_int = v;
    return add(std::move(n));
  }
  bool number_float(number_float_t, const string_t& raw) {
    JsonNode n = scalar(JsonNode::Kind::Float);
    n.text = raw;
    return add(std::move(n));
  }
  bool string(string_t& v) {
    JsonNode n = scalar(JsonNode::Kind::String);
    n.text = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  bool key(string_t& k) {
    key_ = std::move(k);
    key_pos_ = here();
    if (policy_.check_key) {
      const std::string_view parent_key =
          stack_.size() >= 2 && stack_[stack_.size() - 2]->kind == JsonNode::Kind::Object
              ? std::string_view(stack_[stack_.size() - 2]->members.back().key)
              : std::string_view();
      error_ = policy_.check_key(JsonKeyPlace{*stack_.back(), stack_.size(), parent_key, key_});
      if (!error_.empty()) return false;
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    if (policy_.word_syntax_error) {
      // The parser counts the position one past the byte it stopped at.
      error_ = policy_.word_syntax_error(
          JsonSyntaxError{ex.what(), line_column(text_, position == 0 ? 0 : position - 1)});
      return false;
    }
    if (done_) {
      error_ = json_error_at("trailing characters", here());
      return false;
    }
    std::string m = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
    if (m.starts_with("[json.exception.")) {
      const size_t close_bracket = m.find("] ");
      if (close_bracket != std::string::npos) m.erase(0, close_bracket + 2);
    }
    if (m.starts_with("parse error")) {
      const size_t colon = m.find(": ");
      if (colon != std::string::npos) m.erase(0, colon + 2);
    }
    // Never repeat the bytes of the offending token: it may be part of a secret.
    const std::string echo = "; last read: '" + last_token + "'";
    if (const size_t at = m.find(echo); at != std::string::npos) m.erase(at, echo.size());
    if (m.starts_with("number overflow")) m = "number out of range";
    error_ = json_error_at(m, here());
    return false;
  }

  JsonNode take_root() { return std::move(root_); }
  JsonNode& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  JsonPos here() const { return *tracker_; }
  JsonNode scalar(JsonNode::Kind k) const {
    JsonNode n;
    n.kind = k;
    n.pos = here();
    return n;
  }
  bool fail(std::string_view message) {
    error_ = json_error_at(message, here());
    return false;
  }
  // Places a finished or opening value into its parent; returns the stored node.
  JsonNode* place(JsonNode&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    JsonNode* parent = stack_.back();
    if (parent->kind == JsonNode::Kind::Array) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.push_back(JsonNode::Member{std::move(key_), key_pos_, std::move(n)});
    key_.clear();
    return &parent->members.back().value;
  }
  bool add(JsonNode&& n) {
    place(std::move(n));
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool open(JsonNode::Kind k) {
    if (stack_.size() >= policy_.max_depth) return fail("recursion limit exceeded");
    stack_.push_back(place(scalar(k)));
    return true;
  }
  bool close() {
    stack_.back()->end = here();
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  std::string_view text_;
  const JsonPos* tracker_;
  const JsonReadPolicy& policy_;
  JsonNode root_;
  std::vector<JsonNode*> stack_;
  std::string key_;
  JsonPos key_pos_;
  bool done_ = false;
  std::string error_;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string field_list(std::span<const JsonField> fields) {
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return fmt::format("`{}`", fields[0].name);
  if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0].name, fields[1].name);
  std::string out = "one of ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", fields[i].name);
  }
  return out;
}

}  // namespace

JsonNode::~JsonNode() {
  if (items.empty() && members.empty()) return;
  std::vector<JsonNode> pending;
  const auto take_children = [&pending](JsonNode& n) {
    for (JsonNode& item : n.items) pending.push_back(std::move(item));
    for (Member& m : n.members) pending.push_back(std::move(m.value));
    n.items.clear();
    n.members.clear();
  };
  take_children(*this);
  while (!pending.empty()) {
    JsonNode n = std::move(pending.back());
    pending.pop_back();
    take_children(n);
  }
}

// The first member of an object with this key; nullptr when there is none.
const JsonNode* JsonNode::find(std::string_view key) const {
  for (const Member& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}
JsonNode* JsonNode::find(std::string_view key) {
  return const_cast<JsonNode*>(std::as_const(*this).find(key));
}

// " at line {} column {}" appended to a message.
std::string json_error_at(std::string_view message, JsonPos p) {
  return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

// Parses exactly one JSON value followed only by spaces, tabs, line feeds and carriage returns,
// with arrays and objects nested at most max_depth deep. A byte-order mark is not white space.
std::expected<JsonNode, std::string> parse_strict_json(std::string_view text, size_t max_depth) {
  JsonReadPolicy policy;
  policy.max_depth = max_depth;
  return parse_strict_json(text, policy);
}

// The same reading with the policy's depth, key check, wording and wiping.
std::expected<JsonNode, std::string> parse_strict_json(std::string_view text,
                                                       const JsonReadPolicy& policy) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(json_error_at("expected value", JsonPos{1, 1}));
  JsonPos tracker;
  Builder builder(text, &tracker, policy);
  const bool ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &tracker),
                                            TrackingIterator(text.data() + text.size(), &tracker),
                                            &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) {
    if (policy.wipe_strings_on_failure)
      for_each_node(builder.root(), [](JsonNode& n) { wipe(n.text); });
    if (builder.error().empty()) return std::unexpected(std::string("invalid JSON"));
    return std::unexpected(builder.error());
  }
  return builder.take_root();
}

// What a value is, for "invalid type" and "invalid value" messages. String contents are never
// shown here.
std::string json_unexpected(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Boolean:
      return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case JsonNode::Kind::Integer:
      return fmt::format("integer `{}`", n.integer);
    case JsonNode::Kind::Unsigned:
      return fmt::format("integer `{}`", n.unsigned_int);
    case JsonNode::Kind::Float:
      return fmt::format("floating point `{}`", n.text);
    case JsonNode::Kind::String:
      return "string";
    case JsonNode::Kind::Array:
      return "sequence";
    case JsonNode::Kind::Object:
      return "map";
  }
  return "value";
}

// "invalid type: {what it is}, expected {expected} at line {} column {}"
std::string json_invalid_type(const JsonNode& n, std::string_view expected) {
  return json_error_at(fmt::format("invalid type: {}, expected {}", json_unexpected(n), expected),
                       n.pos);
}

// "invalid value: string "2024-02-30", expected {expected} at ..." for a string of the right
// type whose content does not fit. Shows at most the first 64 characters of the string; used
// only for values that are not secrets (dates, decimals).
std::string json_invalid_string_value(const JsonNode& n, std::string_view expected) {
  std::string shown = nlohmann::json(utf8_prefix(n.text, 64))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (utf8_length(n.text) > 64) shown.insert(shown.size() - 1, "...");
  return json_error_at(fmt::format("invalid value: string {}, expected {}", shown, expected),
                       n.pos);
}

// The nodes of a record's fields, in field order; nullptr for a field that is absent (only
// optional fields may be). An object or an array of the values in field order is accepted.
std::expected<std::vector<const JsonNode*>, std::string> read_json_record(
    const JsonNode& node, const JsonRecordShape& shape) {
  const size_t n_fields = shape.fields.size();
  std::vector<const JsonNode*> out(n_fields, nullptr);
  if (node.kind == JsonNode::Kind::Array) {
    const size_t n = node.items.size();
    bool fits = n <= n_fields;
    for (size_t i = 0; i < n_fields; ++i) {
      if (i < n) {
        out[i] = &node.items[i];
      } else if (!shape.fields[i].optional_in_array) {
        fits = false;
      }
    }
    if (!fits)
      return std::unexpected(
          json_error_at(fmt::format("invalid length {}, expected {} with {} elements", n,
                                    shape.expected, n_fields),
                        node.end));
    return out;
  }
  if (node.kind != JsonNode::Kind::Object)
    return std::unexpected(json_invalid_type(node, shape.expected));
  for (const auto& m : node.members) {
    size_t index = n_fields;
    for (size_t i = 0; i < n_fields; ++i) {
      if (shape.fields[i].name == m.key) {
        index = i;
        break;
      }
    }
    if (index == n_fields) {
      if (shape.refuse_unknown_keys) {
        // The key of an unknown field is shown only for the records that refuse unknown keys
        // (the artifact), whose keys are not secrets.
        return std::unexpected(
            json_error_at(fmt::format("unknown field `{}`, expected {}", utf8_prefix(m.key, 64),
                                      field_list(shape.fields)),
                          m.key_pos));
      }
      continue;
    }
    if (out[index] != nullptr)
      return std::unexpected(
          json_error_at(fmt::format("duplicate field `{}`", shape.fields[index].name), m.key_pos));
    out[index] = &m.value;
  }
  for (size_t i = 0; i < n_fields; ++i) {
    if (out[i] == nullptr && !shape.fields[i].optional)
      return std::unexpected(
          json_error_at(fmt::format("missing field `{}`", shape.fields[i].name), node.end));
  }
  return out;
}

// A JSON string's value, or "invalid type: ..., expected {expected}".
std::expected<std::string_view, std::string> read_json_string(const JsonNode& n,
                                                              std::string_view expected) {
  if (n.kind != JsonNode::Kind::String) return std::unexpected(json_invalid_type(n, expected));
  return std::string_view(n.text);
}

// A JSON string holding a calendar date "YYYY-MM-DD".
std::expected<Date, std::string> read_json_date(const JsonNode& n) {
  constexpr std::string_view kExpected = "a formatted date string";
  auto text = read_json_string(n, kExpected);
  if (!text) return std::unexpected(text.error());
  auto d = parse_date(*text);
  if (!d) return std::unexpected(json_invalid_string_value(n, kExpected));
  return *d;
}

// A non-negative JSON integer that is at most max.
std::expected<uint64_t, std::string> read_json_unsigned(const JsonNode& n, uint64_t max,
                                                        std::string_view expected) {
  if (n.kind == JsonNode::Kind::Unsigned) {
    if (n.unsigned_int > max)
      return std::unexpected(json_error_at(
          fmt::format("invalid value: {}, expected {}", json_unexpected(n), expected), n.pos));
    return n.unsigned_int;
  }
  if (n.kind == JsonNode::Kind::Integer) {
    // "-0" is read as a negative integer of value 0.
    if (n.integer >= 0 && static_cast<uint64_t>(n.integer) <= max)
      return static_cast<uint64_t>(n.integer);
    return std::unexpected(json_error_at(
        fmt::format("invalid value: {}, expected {}", json_unexpected(n), expected), n.pos));
  }
  return std::unexpected(json_invalid_type(n, expected));
}

}  // namespace morvik
