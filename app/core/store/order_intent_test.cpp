// Reading and writing a run's target list as JSON text.

#include "app/core/store/order_intent.h"

#include <gtest/gtest.h>

namespace morvik::core::store {
namespace {

// Flattens a list to "symbol=weight;" pairs, so one string comparison covers order, symbols and
// scale: 0.50 prints as "0.50" and would not match "0.5".
std::string weights(const std::vector<OrderIntent>& t) {
  std::string out;
  for (const auto& o : t) out += o.symbol + "=" + o.target_weight.to_string() + ";";
  return out;
}

TEST(TargetsJson, WritesCompactArrayWithScaleKept) {
  EXPECT_EQ(write_targets_json({}).value(), "[]");
  const std::vector<OrderIntent> t = {{"AAPL", *Decimal::parse_plain("0.5")},
                                      {"MSFT", *Decimal::parse_plain("0")},
                                      {"X", *Decimal::parse_plain("0.250")},
                                      {"Y", *Decimal::parse_plain("-12.0")}};
  EXPECT_EQ(write_targets_json(t).value(),
            R"([{"symbol":"AAPL","target_weight":"0.5"},{"symbol":"MSFT","target_weight":"0"},)"
            R"({"symbol":"X","target_weight":"0.250"},{"symbol":"Y","target_weight":"-12.0"}])");
}

// Each text is parsed and flattened by weights(), so the expected strings pin the scale too:
// "0.50" keeps its zero, "5E-1" becomes 0.5 and "1e1" becomes 10. The rows also cover swapped
// keys, mixed element forms and skipped extra keys.
TEST(TargetsJson, ReadsEveryAcceptedForm) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"[]", ""},
      {" \n[ ]\t", ""},
      {R"([{"symbol":"AAPL","target_weight":"0.5"}])", "AAPL=0.5;"},
      {R"([ { "target_weight" : "0.50" , "symbol" : "AAPL" } ])", "AAPL=0.50;"},
      {R"([["AAPL","0.5"],{"symbol":"B","target_weight":"1"}])", "AAPL=0.5;B=1;"},
      {R"([{"symbol":"A","target_weight":"5E-1","note":{"x":[1,2]},"symbol2":1}])", "A=0.5;"},
      {R"([{"symbol":"A","target_weight":"1e1"}])", "A=10;"},
  };
  for (const auto& c : cases) {
    auto r = read_targets_json(c.text);
    // Ends the test on a refusal, because *r below needs a value.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(weights(*r), c.expected) << c.text;
  }
}

TEST(TargetsJson, RefusesWhatItDoesNotWrite) {
  // 129 open brackets are one level past the limit of 128; the closing ones balance them, so the
  // text is well formed apart from its depth.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  const std::string refused[] = {
      "",
      "{}",
      R"([{"symbol":"A","target_weight":0.5}])",
      R"([["A",0.5]])",
      R"([["A"]])",
      R"([["A","0.5","x"]])",
      R"([[1,"0.5"]])",
      R"([{"symbol":"A"}])",
      R"([{"target_weight":"0.5"}])",
      R"([{"symbol":"A","symbol":"B","target_weight":"0.5"}])",
      R"([{"symbol":"A","target_weight":"0.5","target_weight":"0.6"}])",
      R"([{"symbol":"A","target_weight":"half"}])",
      R"([{"symbol":"A","target_weight":""}])",
      R"([{"symbol":"A","target_weight":"0.5"}] x)",
      R"([{"symbol":"A","target_weight":"0.5"}][])",
      R"(["A"])",
      deep,
  };
  for (const std::string& text : refused) {
    // Prints only the first 80 characters, which keeps the 258-character nested text out of a
    // failure message.
    EXPECT_FALSE(read_targets_json(text).has_value()) << text.substr(0, 80);
  }
  // 128 levels are allowed (the refusal above is about depth, not about nested arrays).
  std::string ok = "[" + std::string(127, '[') + std::string(127, ']') + "]";
  EXPECT_FALSE(read_targets_json(ok).has_value());  // an element that is a deep array, not a pair
  // 1 + 127 brackets make exactly 128 levels, so the refusal must come from the element's shape;
  // an error that mentions nesting would mean the limit is off by one.
  EXPECT_EQ(read_targets_json(ok).error().find("nesting"), std::string::npos);
}

}  // namespace
}  // namespace morvik::core::store
