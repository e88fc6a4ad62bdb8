/*
 * Turns a list of target weights into JSON text and back. Writing gives an array of objects;
 * reading also takes two-value arrays, and both shapes end in the same weight check. The reader
 * goes from nesting depth to parsing, repeated keys and then the elements, and the first failure
 * ends it with a message and no partial list. Weights travel as decimal strings, so they never
 * pass through binary floating point.
 */
#include "app/core/store/order_intent.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/json.h"

namespace morvik::core::store {
namespace {

constexpr const char* kSymbol = "symbol";
constexpr const char* kWeight = "target_weight";

// Tracks, while the parser runs, which of the two known keys each element object has already
// given, so that a repeated key is refused instead of silently keeping the last value.
class RepeatedKeyWatch {
 public:
  // Mirrors the parser's nesting in `open_`. In `[{"symbol":"A","symbol":"B"}]` the array and the
  // object make two frames; the first key sets the object's flag, the second finds it set and is
  // recorded. A key one object deeper sees three frames and is ignored.
  bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
        open_.push_back(Frame{true});
        break;
      case E::array_start:
        open_.push_back(Frame{false});
        break;
      case E::object_end:
      case E::array_end:
        if (!open_.empty()) open_.pop_back();
        break;
      case E::key:
        // Element objects sit directly inside the outer array.
        if (open_.size() == 2 && !open_[0].object && open_[1].object && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          Frame& f = open_[1];
          // For an unknown key this binds to the weight flag, but the test below keeps it from
          // being read or set.
          bool& seen = key == kSymbol ? f.symbol : f.weight;
          if (key == kSymbol || key == kWeight) {
            if (seen && !repeated_) repeated_ = key;
            seen = true;
          }
        }
        break;
      case E::value:
        break;
    }
    // True keeps the value in the parsed tree: the watch only records, and the caller refuses the
    // text afterwards.
    return true;
  }
  const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  // The flags live in the frame, so each element object starts with both unset and may use the
  // same keys as the one before.
  struct Frame {
    bool object;
    bool symbol = false;
    bool weight = false;
  };
  std::vector<Frame> open_;
  std::optional<std::string> repeated_;
};

// A JSON number such as 0.25 is refused; only the string "0.25" passes. The form alone is tested
// here, not the range or the sum of the weights.
std::expected<OrderIntent, std::string> read_weight(std::string symbol, const Json& weight,
                                                    size_t index) {
  if (!weight.is_string()) {
    return std::unexpected(fmt::format("element {}: `target_weight` must be a string, found {}",
                                       index, weight.type_name()));
  }
  const auto& text = weight.get_ref<const std::string&>();
  const std::optional<Decimal> value = parse_decimal(text);
  if (!value) {
    return std::unexpected(fmt::format("element {}: `target_weight` is not a decimal", index));
  }
  return OrderIntent{std::move(symbol), *value};
}

// `{"symbol":"A","target_weight":"0.5"}` and `["A","0.5"]` give the same intent. Other keys of an
// object are ignored, while an array must hold exactly two values. `index` counts from 0 and
// serves only the messages.
std::expected<OrderIntent, std::string> read_element(const Json& e, size_t index) {
  if (e.is_object()) {
    const auto symbol = e.find(kSymbol);
    if (symbol == e.end())
      return std::unexpected(fmt::format("element {}: missing `symbol`", index));
    const auto weight = e.find(kWeight);
    if (weight == e.end()) {
      return std::unexpected(fmt::format("element {}: missing `target_weight`", index));
    }
    if (!symbol->is_string()) {
      return std::unexpected(fmt::format("element {}: `symbol` must be a string", index));
    }
    return read_weight(symbol->get<std::string>(), *weight, index);
  }
  if (e.is_array()) {
    if (e.size() != 2) {
      return std::unexpected(
          fmt::format("element {}: expected 2 values [symbol, weight], found {}", index, e.size()));
    }
    if (!e[0].is_string()) {
      return std::unexpected(fmt::format("element {}: `symbol` must be a string", index));
    }
    return read_weight(e[0].get<std::string>(), e[1], index);
  }
  return std::unexpected(
      fmt::format("element {}: expected an object or an array, found {}", index, e.type_name()));
}

}  // namespace

std::expected<std::string, std::string> write_targets_json(std::span<const OrderIntent> targets) {
  OrderedJson list = OrderedJson::array();
  for (const OrderIntent& t : targets) {
    OrderedJson item = OrderedJson::object();
    item[kSymbol] = t.symbol;
    item[kWeight] = t.target_weight.to_string();
    list.push_back(std::move(item));
  }
  // `dump` throws when a symbol is not valid UTF-8; the caller gets that as an error value. An
  // empty list gives "[]".
  try {
    return list.dump();
  } catch (const OrderedJson::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::vector<OrderIntent>, std::string> read_targets_json(std::string_view text) {
  // Measured on the raw text, before the parser builds any tree from it.
  if (json_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  }
  RepeatedKeyWatch watch;
  Json value;
  try {
    // The parser takes its callback by value; without `std::ref` it would fill a copy and
    // `watch.repeated()` would stay empty.
    value = Json::parse(text.begin(), text.end(), std::ref(watch));
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (watch.repeated()) {
    return std::unexpected(fmt::format("duplicate field `{}`", *watch.repeated()));
  }
  if (!value.is_array()) {
    return std::unexpected(fmt::format("expected an array, found {}", value.type_name()));
  }
  // An empty array is a valid, empty list. Order is kept, and a symbol named by two elements is
  // kept twice.
  std::vector<OrderIntent> out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto item = read_element(value[i], i);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace morvik::core::store
