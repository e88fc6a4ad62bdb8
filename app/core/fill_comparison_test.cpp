#include "app/core/fill_comparison.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvik::core {
namespace {

using brokers::okx::BrokerPosition;
using store::OrderIntent;

Decimal d(const char* t) { return *Decimal::parse_plain(t); }
OrderIntent t(const char* s, const char* w) { return OrderIntent{s, d(w)}; }
BrokerPosition held(const char* s, const char* q, const char* frozen = "0") {
  BrokerPosition p;
  p.symbol = s;
  p.quantity = d(q);
  p.frozen = d(frozen);
  return p;
}

TEST(CompareFillsTest, FirstFailingTargetDecides) {
  struct Case {
    std::vector<OrderIntent> targets, fills;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{}, {t("AAPL", "1")}, std::nullopt},
      {{t("AAPL", "0.5"), t("NVDA", "0.5")}, {}, "미체결 심볼 AAPL"},
      {{t("AAPL", "0.5"), t("NVDA", "0.5")}, {t("AAPL", "0.50")}, "미체결 심볼 NVDA"},
      {{t("AAPL", "0.5")}, {t("AAPL", "0.50"), t("TSLA", "9")}, std::nullopt},
      {{t("AAPL", "0.5"), t("NVDA", "0.5")},
       {t("NVDA", "0.4"), t("AAPL", "0.4")},
       "체결 비중 불일치 AAPL"},
      // The first fill of a symbol is the one compared.
      {{t("AAPL", "0.5")}, {t("AAPL", "0.4"), t("AAPL", "0.5")}, "체결 비중 불일치 AAPL"},
      {{t("MSFT", "0")}, {t("MSFT", "0.00")}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_fills(c.targets, c.fills), c.result);
}

TEST(PositionsMatchTargetsTest, HeldQuantitiesAgreeWithWeights) {
  struct Case {
    std::vector<BrokerPosition> positions;
    std::vector<OrderIntent> targets;
    bool match;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{held("AAPL", "0.3"), held("AAPL", "0.2")}, {t("AAPL", "0.5")}, true},
      {{}, {t("AAPL", "0.5")}, false},
      {{held("AAPL", "0")}, {t("AAPL", "0.5")}, false},
      {{held("MSFT", "0.0001")}, {t("MSFT", "0")}, false},
      {{held("AAPL", "1")}, {t("AAPL", "1"), t("MSFT", "0.00")}, true},
      {{held("AAPL", "1"), held("MSFT", "2")}, {t("AAPL", "1"), t("MSFT", "0")}, false},
      // What open orders hold (the user's own) is not the run's to sell ...
      {{held("MSFT", "3", "3")}, {t("MSFT", "0")}, true},
      {{held("MSFT", "3", "2")}, {t("MSFT", "0")}, false},
      // ... and a positive weight held only in such an order is still held.
      {{held("AAPL", "2", "2")}, {t("AAPL", "1")}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(positions_match_targets(c.positions, c.targets), c.match);
}

// With the run's trading rules, a zero weight also agrees with what no order can sell: less than
// one lot or less than the minimum size. Without a rule for the symbol nothing is excused.
TEST(PositionsMatchTargetsTest, DustBelowOneOrderAgreesWithAZeroWeight) {
  using brokers::okx::InstrumentSpec;
  const std::map<std::string, InstrumentSpec> rules = {
      {"TSLA", InstrumentSpec{"XTSLA-USDT", d("1"), d("1")}},
      {"NFLX", InstrumentSpec{"XNFLX-USDT", d("0.01"), d("0.5")}},
  };
  struct Case {
    const char* symbol;
    const char* quantity;
    bool match;
  };
  const Case cases[] = {
      {"TSLA", "0.901", true},                            // below one lot
      {"TSLA", "1", false},                               // one lot can be sold
      {"NFLX", "0.49", true},                             // below the minimum size
      {"NFLX", "0.5", false},  {"MSFT", "0.001", false},  // no rule known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " " + c.quantity);
    const std::vector<BrokerPosition> positions = {held("AAPL", "3"), held(c.symbol, c.quantity)};
    const std::vector<OrderIntent> targets = {t("AAPL", "1"), t(c.symbol, "0")};
    EXPECT_EQ(positions_match_targets(positions, targets, rules), c.match);
  }
}

}  // namespace
}  // namespace morvik::core
