#include "base/json.h"

#include <gtest/gtest.h>

namespace morvik {
namespace {

TEST(Json, DepthLimitRefusesDeepNestingWithoutRecursing) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto r = parse_json(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("128"), std::string::npos);
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("{\"a\":\"" + std::string(500, '[') + "\"}").has_value());
}

TEST(Json, RefusesInvalidUtf8AndTrailingData) {
  EXPECT_FALSE(parse_json("\"\xff\"").has_value());
  EXPECT_FALSE(parse_json("{} {}").has_value());
  EXPECT_FALSE(parse_json("").has_value());
  EXPECT_TRUE(parse_json(" {\"k\": [1, \"2\"]} \n").has_value());
}

}  // namespace
}  // namespace morvik
