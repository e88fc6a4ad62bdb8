#pragma once
// The reading rule for the JSON answers of the signal server, the token endpoint and the
// address-echo endpoint, and for the strategy artifact: exactly one JSON value followed only by
// spaces, tabs, line feeds and carriage returns; arrays and objects nested at most 128 deep;
// records read field by field, with duplicate keys refused, missing keys named and an array of
// the values in field order accepted in place of the object. Messages end with the line and the
// column ("missing field `ip` at line 1 column 2").
//
// No message echoes a string value of the input with an invalid type or a syntax error, so a
// token in a malformed answer never reaches an error text.
//
// A file of the program's own (the settings) is read by the same parser under a JsonReadPolicy of
// its own: its depth, its check of the keys as they are read and its wording of syntax errors.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace morvik {

// Line (from 1) and column (characters read on that line) of a place in the input.
struct JsonPos {
  uint32_t line = 1;
  uint32_t column = 0;
};

// One parsed JSON value. Objects keep every member in input order, duplicates included, so that
// a record reader can refuse a repeated key.
struct JsonNode {
  enum class Kind : uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;        // Integer (negative values)
  uint64_t unsigned_int = 0;  // Unsigned (non-negative integers)
  std::string text;           // String: the value; Float: the number as written
  std::vector<JsonNode> items;
  std::vector<Member> members;
  JsonPos pos;  // where the value was read; for arrays and objects, their opening bracket
  JsonPos end;  // arrays and objects: their closing bracket

  JsonNode() = default;
  JsonNode(const JsonNode&) = default;
  JsonNode(JsonNode&&) noexcept = default;
  JsonNode& operator=(const JsonNode&) = default;
  JsonNode& operator=(JsonNode&&) noexcept = default;
  // Releases the nested values one by one, so that no depth of nesting exhausts the stack.
  ~JsonNode();

  // The first member of an object with this key; nullptr when there is none.
  const JsonNode* find(std::string_view key) const;
  JsonNode* find(std::string_view key);
};

struct JsonNode::Member {
  std::string key;
  JsonPos key_pos;
  JsonNode value;
};
// " at line {} column {}" appended to a message.
std::string json_error_at(std::string_view message, JsonPos p);

// Parses exactly one JSON value followed only by spaces, tabs, line feeds and carriage returns,
// with arrays and objects nested at most max_depth deep. A byte-order mark is not white space.
std::expected<JsonNode, std::string> parse_strict_json(std::string_view text,
                                                       size_t max_depth = kMaxJsonDepth);

// Where a key of an object is read: the object with the members read before it, how deep the
// object stands (1: the whole value) and the key it stands under in an enclosing object ("" for
// the whole value and for an item of an array).
struct JsonKeyPlace {
  const JsonNode& object;
  size_t depth;
  std::string_view parent_key;
  std::string_view key;
};

// A syntax error as the parser reports it, for a reader that words it in its own way.
struct JsonSyntaxError {
  std::string_view parser_message;  // the parser's own text, which may quote the input
  JsonPos stopped_at;  // line and column (both from 1, the column in bytes) where it stopped
};

// What a reader of its own file asks beyond the rule above. The rule's own answers take
// parse_strict_json(text, max_depth).
struct JsonReadPolicy {
  size_t max_depth = kMaxJsonDepth;  // SIZE_MAX: no limit
  // Called before the value of each key is read; a text other than "" stops the reading and is
  // the error.
  std::function<std::string(const JsonKeyPlace&)> check_key;
  // The error for a syntax error (trailing characters and numbers out of range included), in
  // place of "{what went wrong} at line {} column {}".
  std::function<std::string(const JsonSyntaxError&)> word_syntax_error;
  // Every string read is zeroed before a refused input's values are released.
  bool wipe_strings_on_failure = false;
};

// The same reading with the policy's depth, key check, wording and wiping.
std::expected<JsonNode, std::string> parse_strict_json(std::string_view text,
                                                       const JsonReadPolicy& policy);

// What a value is, for "invalid type" and "invalid value" messages. String contents are never
// shown here.
std::string json_unexpected(const JsonNode& n);

// "invalid type: {what it is}, expected {expected} at line {} column {}"
std::string json_invalid_type(const JsonNode& n, std::string_view expected);

// "invalid value: string "2024-02-30", expected {expected} at ..." for a string of the right
// type whose content does not fit. Shows at most the first 64 characters of the string; used
// only for values that are not secrets (dates, decimals).
std::string json_invalid_string_value(const JsonNode& n, std::string_view expected);

// One field of a record.
struct JsonField {
  std::string_view name;
  bool optional = false;           // may be missing from the object form
  bool optional_in_array = false;  // may be missing from the end of the array form
};

// How a record is read.
struct JsonRecordShape {
  std::string_view expected;  // "struct TokenPair"
  std::span<const JsonField> fields;
  bool refuse_unknown_keys = false;  // else keys that are not listed are skipped
};

// The nodes of a record's fields, in field order; nullptr for a field that is absent (only
// optional fields may be). An object or an array of the values in field order is accepted.
std::expected<std::vector<const JsonNode*>, std::string> read_json_record(
    const JsonNode& node, const JsonRecordShape& shape);

// A JSON string's value, or "invalid type: ..., expected {expected}".
std::expected<std::string_view, std::string> read_json_string(
    const JsonNode& n, std::string_view expected = "a string");

// A JSON string holding a calendar date "YYYY-MM-DD".
std::expected<Date, std::string> read_json_date(const JsonNode& n);

// A non-negative JSON integer that is at most max.
std::expected<uint64_t, std::string> read_json_unsigned(const JsonNode& n, uint64_t max,
                                                        std::string_view expected);

}  // namespace morvik
