#pragma once
// JSON reading with the limits every outside reply gets: at most 128 levels of nesting, valid
// UTF-8, one value followed only by white space.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace morvik {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr size_t kMaxJsonDepth = 128;

// Parses one JSON value. The error is the parser's message.
std::expected<Json, std::string> parse_json(std::string_view text,
                                            size_t max_depth = kMaxJsonDepth);

// Deepest nesting of arrays and objects in the text (strings skipped); stops counting past limit.
size_t json_depth(std::string_view text, size_t limit);

}  // namespace morvik
