#pragma once
// The comparisons that confirm a run: fills against targets, and holdings against targets. The
// run engine uses them after its orders (execute_artifact.cpp) and when it settles the runs left
// unconfirmed (runner.cpp).

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/store/order_intent.h"
#include "brokers/okx/client.h"

namespace morvik::core {

// nullopt when every target has a fill of the same weight (compared as numbers: 0.5 == 0.50);
// else "미체결 심볼 {}" or "체결 비중 불일치 {}" for the first target that fails. Fills of other
// symbols are ignored; an empty target list always matches.
std::optional<std::string> compare_fills(std::span<const store::OrderIntent> targets,
                                         std::span<const store::OrderIntent> fills);

// The symbols of the targets, in order, that have no fill of the same weight.
std::vector<std::string> unfilled_targets(std::span<const store::OrderIntent> targets,
                                          std::span<const store::OrderIntent> fills);

// True when the holdings agree with the targets: for each target the summed quantity of the
// positions of its symbol is zero for a zero weight and above zero for any other weight. With the
// trading rules of the run's instruments (by symbol), a zero weight also agrees with a holding too
// small to be traded (below one lot or the minimum size: dust that no run can sell). Of a zero
// weight, the part that open orders hold (the user's own) is left out: it is not the run's.
bool positions_match_targets(std::span<const brokers::okx::BrokerPosition> positions,
                             std::span<const store::OrderIntent> targets,
                             const std::map<std::string, brokers::okx::InstrumentSpec>& rules = {});

}  // namespace morvik::core
