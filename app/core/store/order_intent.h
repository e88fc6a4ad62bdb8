#pragma once
// One target of a run and the JSON text of a run's target list as the intent log keeps it.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/order_intent.h"

namespace morvik::core::store {

// The targets of a run are the type the exchange adapter shares.
using morvik::OrderIntent;

// The compact array [{"symbol":..,"target_weight":".."},..] in list order, the weight as its
// plain text at its own scale; "[]" for an empty list. Fails with the JSON facility's message
// when a symbol is not valid UTF-8.
std::expected<std::string, std::string> write_targets_json(std::span<const OrderIntent> targets);

// Reads a stored target list: a JSON array (at most 128 levels deep, only white space after it)
// whose elements are objects with the keys "symbol" and "target_weight" (other keys skipped; a
// missing or repeated key refused) or two-element arrays [symbol, weight]. The weight must be a
// JSON string holding a decimal in plain or exponent notation. The error is a readable message.
std::expected<std::vector<OrderIntent>, std::string> read_targets_json(std::string_view text);

}  // namespace morvik::core::store
