#include "base/json.h"

#include <fmt/format.h>

namespace morvik {

size_t json_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::expected<Json, std::string> parse_json(std::string_view text, size_t max_depth) {
  if (json_depth(text, max_depth) > max_depth)
    return std::unexpected(fmt::format("nesting deeper than {} levels", max_depth));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace morvik
