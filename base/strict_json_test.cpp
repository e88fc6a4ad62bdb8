/*
 * Pins the exact results and error texts of parse_strict_json and of the readers that work on its
 * tree. Most cases go through read(), which parses a text, matches the root against a record shape
 * and turns the outcome into one string, so a table can list input beside expected result. The
 * nesting, number and secrecy tests call the parser directly, and the last test swaps in a
 * JsonReadPolicy with its own depth limit, key check and error wording. Line and column are part
 * of nearly every expected error, so a change in where the parser stops shows up here.
 */
#include "base/strict_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morvik {
namespace {

// The order matters: an array is matched by position, so [1,2] fills `a` and `b`. Since `c` may be
// absent in both forms, that array and {"a":1,"b":2} both read as "ok++-".
constexpr std::array<JsonField, 3> kFields = {{
    {"a"},
    {"b"},
    {"c", /*optional=*/true, /*optional_in_array=*/true},
}};
// With the last flag false, unknown names are skipped; kRefuseShape sets it to true and turns the
// first unknown name into an error.
constexpr JsonRecordShape kSkipShape{"struct Rec", kFields, false};
constexpr JsonRecordShape kRefuseShape{"struct Rec", kFields, true};

// "ok" with the fields found ("a,b,-"), or the error.
std::string read(std::string_view text, const JsonRecordShape& shape = kSkipShape) {
  // The root stays in this scope until the loop is done, because the fields are pointers to nodes.
  // There is one sign per entry of kFields, in that order: "+" for a node, "-" for a null pointer,
  // so "ok++-" means that only `c` is absent.
  auto root = parse_strict_json(text);
  if (!root) return root.error();
  auto fields = read_json_record(*root, shape);
  if (!fields) return fields.error();
  std::string out = "ok";
  for (const JsonNode* n : *fields) out += n ? "+" : "-";
  return out;
}

TEST(StrictJsonTest, OneValueFollowedOnlyByJsonWhiteSpace) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", "ok++-"},
      {"{\"a\":1,\"b\":2} \t\r\n", "ok++-"},
      {R"({"a":1,"b":2} {})", "trailing characters at line 1 column 15"},
      {R"({"a":1,"b":2}x)", "trailing characters at line 1 column 14"},
      // Form feed, vertical tab and no-break space are not JSON white space.
      {"{\"a\":1,\"b\":2}\f", "trailing characters at line 1 column 14"},
      {"{\"a\":1,\"b\":2}\xC2\xA0", "trailing characters at line 1 column 14"},
      {"\xEF\xBB\xBF{\"a\":1,\"b\":2}", "expected value at line 1 column 1"},
      {"{\"a\":1,\n\"b\":2,\n\"b\":3}", "duplicate field `b` at line 3 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text), c.expected);
  }
}

TEST(StrictJsonTest, RecordsByTheSharedRule) {
  struct Case {
    const char* text;
    const JsonRecordShape* shape;
    std::string expected;
  };
  // Errors point at the last character of what caused them: {"a":1} lacks `b`, which is known only
  // at the closing brace in column 7, and a repeated `a` is reported at its closing quote in
  // column 10. A repeated unknown name is skipped like a single one, while a second `c` is refused
  // even when its value is null.
  const Case cases[] = {
      {R"({"x":1,"x":2,"a":1,"b":2,"c":3})", &kSkipShape, "ok+++"},
      {R"({"x":{"deep":[1,2]},"b":2,"a":1})", &kSkipShape, "ok++-"},
      {R"({"x":1,"a":1,"b":2})", &kRefuseShape,
       "unknown field `x`, expected one of `a`, `b`, `c` at line 1 column 4"},
      {R"({"a":1})", &kSkipShape, "missing field `b` at line 1 column 7"},
      {R"({"a":1,"a":1,"b":1})", &kSkipShape, "duplicate field `a` at line 1 column 10"},
      {R"({"c":1,"c":null,"a":1,"b":1})", &kSkipShape, "duplicate field `c` at line 1 column 10"},
      {R"([1,2])", &kSkipShape, "ok++-"},
      {R"([1,2,3])", &kSkipShape, "ok+++"},
      {R"([1])", &kSkipShape,
       "invalid length 1, expected struct Rec with 3 elements at line 1 column 3"},
      {R"([1,2,3,4])", &kSkipShape,
       "invalid length 4, expected struct Rec with 3 elements at line 1 column 9"},
      {R"("a")", &kSkipShape, "invalid type: string, expected struct Rec at line 1 column 3"},
      {R"(null)", &kSkipShape, "invalid type: null, expected struct Rec at line 1 column 4"},
      {R"(true)", &kSkipShape,
       "invalid type: boolean `true`, expected struct Rec at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text, *c.shape), c.expected);
  }
}

TEST(StrictJsonTest, NestingIsLimitedTo128Levels) {
  // Builds `depth` opening brackets and as many closing ones, so the text is valid JSON and only
  // its depth can make it fail.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_strict_json(nested(128)));
  auto r = parse_strict_json(nested(129));
  ASSERT_FALSE(r);
  // Column 129 is the first bracket beyond the limit: the parser stops there, before it reads the
  // closing half.
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 129");
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_strict_json("[\"" + std::string(500, '[') + "\"]"));
  // A very deep input stops at the limit without recursion of its own.
  EXPECT_FALSE(parse_strict_json(std::string(1'000'000, '[')));
}

TEST(StrictJsonTest, NumbersAndStrings) {
  auto root = parse_strict_json(R"([-0, 18446744073709551615, 1e400, "\u00e9\ud83d\ude00", -5])");
  // 1e400 does not fit a double.
  ASSERT_FALSE(root);
  // One bad number refuses the whole document. The number fills columns 28 to 32 and the error
  // names 33, the character after it; the integer and float errors below follow the same rule.
  EXPECT_EQ(root.error(), "number out of range at line 1 column 33");

  root = parse_strict_json(R"([-0, 18446744073709551615, 1.50, "\u00e9\ud83d\ude00", -5])");
  ASSERT_TRUE(root) << root.error();
  // Refers into the tree held by `root`, so `root` must not be assigned again while the items are
  // in use.
  const auto& items = root->items;
  EXPECT_EQ(read_json_unsigned(items[0], 10, "u32").value(), 0u) << "-0 is zero";
  EXPECT_EQ(read_json_unsigned(items[1], UINT64_MAX, "u64").value(), UINT64_MAX);
  // The same node is accepted with the 64-bit limit and refused with the 32-bit one: the range is
  // checked when the number is read out, not when it is parsed.
  EXPECT_EQ(read_json_unsigned(items[1], UINT32_MAX, "u32").error(),
            "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 26");
  // The message quotes the number as written, `1.50` and not `1.5`. A fraction is a wrong type,
  // while the negative integer below is a wrong value.
  EXPECT_EQ(read_json_unsigned(items[2], UINT64_MAX, "u64").error(),
            "invalid type: floating point `1.50`, expected u64 at line 1 column 32");
  EXPECT_EQ(read_json_string(items[3]).value(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(read_json_unsigned(items[4], UINT64_MAX, "u64").error(),
            "invalid value: integer `-5`, expected u64 at line 1 column 58");
}

TEST(StrictJsonTest, SyntaxErrorsNeverRepeatTheInput) {
  // A control character or bad UTF-8 inside a string that holds a secret.
  const std::string secret = "tok_SECRETSECRETSECRET";
  // Each text breaks at a different point: a control character, a byte that is not UTF-8, a string
  // without an end, a bare word in place of a value, and an unknown escape.
  for (const std::string& text :
       {R"({"access_token":")" + secret + "\x01\"}", R"({"access_token":")" + secret + "\xFF\"}",
        R"({"access_token":")" + secret, R"({"access_token":)" + secret + "}",
        R"({"a":")" + secret + R"(\q"})"}) {
    auto r = parse_strict_json(text);
    ASSERT_FALSE(r) << text;
    // Searching for a fragment of the secret also catches an error that quotes only part of it.
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
  // Nor does a type error show a string's content.
  auto root = parse_strict_json("\"" + secret + "\"");
  ASSERT_TRUE(root);
  auto fields = read_json_record(*root, kSkipShape);
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error().find("SECRET"), std::string::npos) << fields.error();
}

// A reader of its own file: no depth limit (a very deep value is read and released without
// recursion), keys checked as they are read, syntax errors in its own words.
TEST(StrictJsonTest, APolicyOfItsOwn) {
  JsonReadPolicy policy;
  policy.max_depth = SIZE_MAX;
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_TRUE(parse_strict_json(deep, policy));

  std::vector<std::string> seen;
  // A text that is not empty stops the parse and becomes its error; an empty one lets the key
  // through.
  policy.check_key = [&seen](const JsonKeyPlace& at) -> std::string {
    // The member count shows that the check runs before the key's own value is stored: the first
    // key of an object sees 0.
    seen.push_back(
        fmt::format("{}:{}:{}:{}", at.depth, at.parent_key, at.key, at.object.members.size()));
    return at.key == "stop" ? "stopped at stop" : "";
  };
  policy.word_syntax_error = [](const JsonSyntaxError& e) {
    return fmt::format("{}/{}", e.stopped_at.line, e.stopped_at.column);
  };
  EXPECT_TRUE(parse_strict_json(R"({"a":{"b":1,"c":[{"d":2}]},"e":3})", policy));
  // `d` is at depth 4 because the root, the object in `a`, the array in `c` and the object inside
  // it each add a level. Its parent key is empty, since it sits in an array element. This
  // comparison has to come before the next parse, which would add more entries to `seen`.
  EXPECT_EQ(seen, (std::vector<std::string>{"1::a:0", "2:a:b:0", "2:a:c:1", "4::d:0", "1::e:1"}));
  // The text also ends without closing its object, but the key check stops first, and its words
  // come back without passing through word_syntax_error.
  EXPECT_EQ(parse_strict_json(R"({"a":1,"stop":2,"x")", policy).error(), "stopped at stop");

  // The positions are where reading stopped: the brace after `tru`, the raw line break inside a
  // string at column 8, and, for a text of six characters that ends too early, column 7, one past
  // its end.
  const std::pair<std::string, std::string> syntax[] = {
      {"{\"a\":tru}", "1/9"},
      {"{\"a\":1}\n x", "2/2"},
      {"{\"a\":\"x\ny\"}", "1/8"},
      {"{\"a\":1", "1/7"},
  };
  for (const auto& [text, expected] : syntax) {
    SCOPED_TRACE(text);
    auto r = parse_strict_json(text, policy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
  }
}

}  // namespace
}  // namespace morvik
