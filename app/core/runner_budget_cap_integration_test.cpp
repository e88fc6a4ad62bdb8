// The run engine under an operating limit (the budget cap): what the buys of a run may spend when
// a sale of the same run does not go through, and the targets and trading rules with which no
// order could be sized within the cap. Over the fake exchange and a real store.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"
#include "brokers/okx/budget_cap.h"

namespace morvik::core::test {
namespace {

using morvik::test::FillScript;

const std::string kXAAPL = okx::stock_token_inst_id("AAPL");
const std::string kXNVDA = okx::stock_token_inst_id("NVDA");

// A transport that hands every request on and calls `before_sale` once, just before the first
// sell order of a run is sent: the user acts on the exchange between the run's balance read and
// its sale.
class SaleHookTransport final : public okx::Transport {
 public:
  SaleHookTransport(okx::OkxHttpTransport inner, std::function<void()> before_sale)
      : inner_(std::move(inner)), before_sale_(std::move(before_sale)) {}
  std::expected<okx::TransportResponse, okx::TransportError> send(
      const okx::TransportRequest& request) override {
    if (before_sale_ && request.method == HttpMethod::Post &&
        request.body.find(R"("side":"sell")") != std::string::npos) {
      std::exchange(before_sale_, nullptr)();
    }
    return inner_.send(request);
  }

 private:
  okx::OkxHttpTransport inner_;
  std::function<void()> before_sale_;
};

// AAPL at 100 and NVDA at 20 (lots of 1) and 2,000 USDT. A first run under a cap of 1,000 buys
// AAPL 10 and is confirmed: 1,000 USDT stay outside the strategy.
struct CapWorld {
  CapWorld() {
    w.list("AAPL", "100", "100");
    w.list("NVDA", "20", "20");
    w.set_usdt("2000");
  }
  // The engine, its sales hooked when `before_sale` is given.
  void build(std::function<void()> before_sale = nullptr) {
    auto http = okx::OkxHttpTransport::create(w.exchange.base_url());
    if (!http) throw std::runtime_error(http.error().text());
    okx::OkxBroker broker(
        std::make_unique<SaleHookTransport>(std::move(*http), std::move(before_sale)),
        okx::test::fake_exchange_credentials(w.exchange), system_clock(), w.sleeper,
        w.limits.limiter());
    auto e = RebalanceRunner::create(w.db_path(), std::move(broker), w.signal_client(),
                                     w.signal.signer().public_key(), w.account);
    if (!e) throw std::runtime_error(e.error().text());
    engine.emplace(std::move(*e));
  }
  void set_cap(const char* cap) { engine->set_budget_cap(*okx::BudgetCap::of(dec(cap))); }
  void confirm_aapl_10() {
    build();
    set_cap("1000");
    first = w.publish(EngineWorld::artifact_spec({{"AAPL", "1"}}));
    auto r = engine->run_cycle(test_now());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(map_run_outcome(r->outcome).code, "executed");
    ASSERT_EQ(w.holding("AAPL"), dec("10"));
    ASSERT_EQ(w.exchange.available("USDT"), dec("1000"));
  }
  // The next artifact, a day later: AAPL 0.5 / NVDA 0.5.
  std::string publish_half_half() {
    return w.publish(EngineWorld::artifact_spec({{"AAPL", "0.5"}, {"NVDA", "0.5"}}, first,
                                                "2024-03-06", "2024-03-05"));
  }
  // The strategy's value at the books: AAPL at 100, NVDA at 20.
  Decimal strategy_value() const {
    return *w.holding("AAPL").mul(dec("100"))->add(*w.holding("NVDA").mul(dec("20")));
  }

  EngineWorld w;
  std::optional<RebalanceRunner> engine;
  std::string first;
};

UtcTime next_day() { return at("2024-03-06T10:00:00+00:00"); }

// A sale that does not go through (cancelled unfilled, refused because the user put the AAPL into
// an order of their own in between, filled in part and then cancelled) keeps its share of the
// cap: the buys spend only what the cap leaves over what the strategy still holds, never the free
// USDT beyond it. The run stays open; the user's reset and retry buys only what is missing.
TEST(RunnerBudgetCapTest, ABuyNeverSpendsWhatASaleThatDidNotGoThroughStillHolds) {
  enum class Sale { Cancelled, RefusedUserOrder, PartThenCancelled };
  const struct {
    const char* name;
    const char* cap;  // of the second run
    Sale sale;
    const char* part;        // of PartThenCancelled
    const char* aapl_after;  // held after the run
    const char* nvda_after;  // bought by the run
    const char* code;        // of the run
  } cases[] = {
      // Cap 1,000: sell 5 AAPL, buy 25 NVDA with the proceeds.
      {"cancelled, cap at the holdings", "1000", Sale::Cancelled, "0", "10", "0",
       "verify_mismatch"},
      // Its only order refused, the run placed nothing: it is aborted, and the next pass retries.
      {"refused 51008, cap at the holdings", "1000", Sale::RefusedUserOrder, "0", "10", "0",
       "orders_not_submitted"},
      {"2 of 5 filled, cap at the holdings", "1000", Sale::PartThenCancelled, "2", "8", "10",
       "verify_mismatch"},
      // Cap 1,500: sell 2 AAPL (to 7.5), buy 37 NVDA; 500 is left over the 1,000 held.
      {"cancelled, cap above the holdings", "1500", Sale::Cancelled, "0", "10", "25",
       "verify_mismatch"},
      {"1 of 2 filled, cap above the holdings", "1500", Sale::PartThenCancelled, "1", "9", "30",
       "verify_mismatch"},
      // Cap 800: sell 6 AAPL, buy 20 NVDA; the 1,000 held already exceed the cap.
      {"cancelled, cap below the holdings", "800", Sale::Cancelled, "0", "10", "0",
       "verify_mismatch"},
      {"3 of 6 filled, cap below the holdings", "800", Sale::PartThenCancelled, "3", "7", "5",
       "verify_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapWorld x;
    ASSERT_NO_FATAL_FAILURE(x.confirm_aapl_10());
    EngineWorld& w = x.w;
    std::string user_order;
    if (c.sale == Sale::RefusedUserOrder) {
      x.build([&] { user_order = w.exchange.place_user_limit_order(kXAAPL, "sell", "6", "150"); });
    } else {
      x.build();
      w.exchange.set_fill_script(kXAAPL, c.sale == Sale::Cancelled
                                             ? FillScript::canceled()
                                             : FillScript::part_then_canceled(dec(c.part)));
    }
    x.set_cap(c.cap);
    const std::string hash = x.publish_half_half();
    auto r = x.engine->run_cycle(next_day());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(map_run_outcome(r->outcome).code, c.code)
        << map_run_outcome(r->outcome).detail.value_or("");
    const bool open = std::string_view(c.code) == "verify_mismatch";
    if (open) {
      // The sale that did not go through is named, in part filled or not at all.
      const std::string detail = map_run_outcome(r->outcome).detail.value_or("");
      EXPECT_TRUE(detail.starts_with("AAPL(주문이 취소됨) 주문이 끝까지 체결되지 않음 — "))
          << detail;
      // Each symbol that did not reach its target is named once.
      size_t named = 0;
      for (size_t at = detail.find("AAPL"); at != std::string::npos;
           at = detail.find("AAPL", at + 1))
        ++named;
      EXPECT_EQ(named, 1u) << detail;
    }
    EXPECT_EQ(decimal_text(w.holding("AAPL")), c.aapl_after);
    EXPECT_EQ(decimal_text(w.holding("NVDA")), c.nvda_after);
    // Nothing bought takes the strategy past the cap (below it, nothing is bought at all while
    // the holdings alone exceed it).
    const Decimal cap = dec(c.cap);
    const Decimal aapl_value = *w.holding("AAPL").mul(dec("100"));
    EXPECT_LE(x.strategy_value(), aapl_value > cap ? aapl_value : cap)
        << "strategy " << decimal_text(x.strategy_value()) << " against the cap " << c.cap;
    if (aapl_value >= cap) {
      EXPECT_EQ(decimal_text(w.holding("NVDA")), "0");
    }
    EXPECT_EQ(x.engine->pending(),
              open ? std::vector<std::string>{hash} : std::vector<std::string>{});

    // The user resets the unconfirmed run and tries again, the exchange now filling: the retry
    // buys only what is missing against what is held, within the cap.
    w.exchange.set_fill_script(kXAAPL, FillScript::at_once());
    auto reset = x.engine->reset_unconfirmed_runs(next_day());
    ASSERT_TRUE(reset) << reset.error().text();
    EXPECT_EQ(*reset, open ? 1u : 0u);
    auto retry = x.engine->run_cycle(next_day());
    ASSERT_TRUE(retry) << retry.error().text();
    const OutcomeReport again = map_run_outcome(retry->outcome);
    EXPECT_TRUE(again.code == "executed" || again.code == "executed_short")
        << again.code << ": " << again.detail.value_or("");
    EXPECT_LE(x.strategy_value(), cap)
        << "strategy " << decimal_text(x.strategy_value()) << " after the retry, cap " << c.cap;
    // At most the target's share of the cap, never one buy on top of the other.
    EXPECT_LE(*w.holding("NVDA").mul(dec("20")), *cap.mul(dec("0.5")))
        << "NVDA " << decimal_text(w.holding("NVDA"));
    EXPECT_TRUE(x.engine->pending().empty());
    if (!user_order.empty()) {
      EXPECT_EQ(decimal_text(w.exchange.available("XAAPL")), "0") << "the user's order is theirs";
      EXPECT_EQ(decimal_text(w.holding("AAPL")), "6");
    }
  }
}

// The next artifact drops AAPL (NVDA 1): its sale of all 10 is taken and stays open. Until it has
// filled, the AAPL it holds is still the strategy's, and the NVDA buy spends nothing of the free
// USDT beyond the cap.
TEST(RunnerBudgetCapTest, ADroppedSymbolWhoseSaleIsStillOpenKeepsItsShareOfTheCap) {
  CapWorld x;
  ASSERT_NO_FATAL_FAILURE(x.confirm_aapl_10());
  EngineWorld& w = x.w;
  w.exchange.set_fill_script(kXAAPL, FillScript::stays_live());
  w.publish(EngineWorld::artifact_spec({{"NVDA", "1"}}, x.first, "2024-03-06", "2024-03-05"));
  auto r = x.engine->run_cycle(next_day());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(map_run_outcome(r->outcome).code, "verify_mismatch");
  EXPECT_EQ(decimal_text(w.holding("AAPL")), "10");
  EXPECT_EQ(decimal_text(w.holding("NVDA")), "0");
  EXPECT_LE(x.strategy_value(), dec("1000")) << decimal_text(x.strategy_value());
  EXPECT_EQ(w.order_posts(), 2u) << "the first run's buy and the sale";
}

// With trading rules that size no order (a lot or minimum of 0, or one that cannot be read), the
// run is refused before its intent with the reason named, and no order is placed, however often it
// is tried.
TEST(RunnerBudgetCapTest, TradingRulesThatSizeNoOrderRefuseTheRunBeforeAnyOrder) {
  const char* kRefused = "주문 준비 실패(주문 미접수): ";
  const char* kProblems = "거래할 수 없는 종목이 있어 이번에는 실행하지 않습니다: ";
  const struct {
    const char* name;
    const char* cap;
    const char* nvda_lot;  // NVDA's lotSz and minSz as the exchange reports them
    const char* nvda_min;
    std::string detail;
  } cases[] = {
      {"a lot of 0", "1000", "0", "1",
       fmt::format("{}{}NVDA (거래소가 보낸 주문 단위가 0 이하: lotSz 0, minSz 1)", kRefused,
                   kProblems)},
      {"a minimum of 0", "1000", "1", "0",
       fmt::format("{}{}NVDA (거래소가 보낸 주문 단위가 0 이하: lotSz 1, minSz 0)", kRefused,
                   kProblems)},
      {"an unreadable lot", "1000", "one", "1",
       fmt::format("{}{}NVDA (거래소가 보낸 거래 규칙을 읽을 수 없음: lotSz 파싱 불가)", kRefused,
                   kProblems)},
      {"an unreadable minimum", "1000", "1", "1,5",
       fmt::format("{}{}NVDA (거래소가 보낸 거래 규칙을 읽을 수 없음: minSz 파싱 불가)", kRefused,
                   kProblems)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapWorld x;
    ASSERT_NO_FATAL_FAILURE(x.confirm_aapl_10());
    EngineWorld& w = x.w;
    w.exchange.add_instrument(kXNVDA, c.nvda_lot, c.nvda_min);
    x.set_cap(c.cap);
    const std::string hash = x.publish_half_half();
    const size_t posts = w.order_posts();
    for (int pass = 0; pass < 2; ++pass) {
      auto r = x.engine->run_cycle(next_day());
      ASSERT_TRUE(r) << r.error().text();
      const OutcomeReport report = map_run_outcome(r->outcome);
      EXPECT_EQ(report.code, "broker_unavailable");
      EXPECT_EQ(report.detail, c.detail);
      EXPECT_EQ(w.order_posts(), posts);
      EXPECT_FALSE(*w.open_store().has_intent(hash));
      EXPECT_TRUE(x.engine->pending().empty());
    }
    EXPECT_EQ(decimal_text(w.holding("AAPL")), "10");
    EXPECT_EQ(decimal_text(w.holding("NVDA")), "0");
  }
}

// Under a cap with which no order of a target can be bought, that target gets no order and is
// named, and the run follows the others (and is confirmed); without a cap the same rules are
// followed as they always were.
TEST(RunnerBudgetCapTest, ATargetTheCapCannotBuyOneOrderOfIsSkippedAndNamed) {
  const char* kTail =
      " — 나머지 종목은 목표대로 맞췄습니다. 운용 한도를 높이거나 한도를 없애면 다음 리밸런싱 때 "
      "삽니다.";
  const struct {
    const char* name;
    std::optional<const char*> cap;
    const char* nvda_lot;
    const char* nvda_min;
    const char* code;
    std::string detail;
    const char* aapl_after;
  } cases[] = {
      {"a cap below one lot", "150", "10", "10", "executed_short",
       fmt::format("운용 한도 150 USDT로는 한 번의 최소 주문도 살 수 없어 사지 않은 종목: NVDA "
                   "최소 주문 10개 약 200 USDT{}",
                   kTail),
       "1"},
      {"a cap of 1,010 below NVDA's minimum of 60 (about 1,200 USDT)", "1010", "1", "60",
       "executed_short",
       fmt::format("운용 한도 1010 USDT로는 한 번의 최소 주문도 살 수 없어 사지 않은 종목: NVDA "
                   "최소 주문 60개 약 1200 USDT{}",
                   kTail),
       "6"},
      {"control: no cap", std::nullopt, "1", "60", "executed", std::string(kExecutedDetail), "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapWorld x;
    ASSERT_NO_FATAL_FAILURE(x.confirm_aapl_10());
    EngineWorld& w = x.w;
    w.exchange.add_instrument(kXNVDA, c.nvda_lot, c.nvda_min);
    if (c.cap) {
      x.set_cap(*c.cap);
    } else {
      x.engine->set_budget_cap(std::nullopt);
    }
    const std::string hash = x.publish_half_half();
    auto r = x.engine->run_cycle(next_day());
    ASSERT_TRUE(r) << r.error().text();
    const OutcomeReport report = map_run_outcome(r->outcome);
    EXPECT_EQ(report.code, c.code) << report.detail.value_or("");
    EXPECT_EQ(report.detail, c.detail);
    EXPECT_EQ(decimal_text(w.holding("AAPL")), c.aapl_after) << "the rest followed";
    EXPECT_EQ(decimal_text(w.holding("NVDA")), "0");
    EXPECT_TRUE(x.engine->pending().empty()) << "confirmed";
    EXPECT_TRUE(*w.open_store().has_intent(hash));
  }
}

// A strategy holding 6,000 whose user lowers the cap to 1,000, with NVDA's least order (60 at 20)
// more than the new cap: the next run sells both down to their shares of the cap.
TEST(RunnerBudgetCapTest, ALoweredCapIsSoldDownTo) {
  CapWorld x;
  EngineWorld& w = x.w;
  w.exchange.add_instrument(kXNVDA, "1", "60");
  w.set_usdt("7000");
  x.build();
  x.set_cap("6000");
  x.first = w.publish(EngineWorld::artifact_spec({{"AAPL", "0.5"}, {"NVDA", "0.5"}}));
  auto r = x.engine->run_cycle(test_now());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(map_run_outcome(r->outcome).code, "executed");
  ASSERT_EQ(x.strategy_value(), dec("6000"));

  x.set_cap("1000");
  x.publish_half_half();
  auto lowered = x.engine->run_cycle(next_day());
  ASSERT_TRUE(lowered) << lowered.error().text();
  EXPECT_EQ(map_run_outcome(lowered->outcome).code, "executed")
      << map_run_outcome(lowered->outcome).detail.value_or("");
  EXPECT_EQ(decimal_text(w.holding("AAPL")), "5");
  EXPECT_EQ(decimal_text(w.holding("NVDA")), "25");
  EXPECT_EQ(x.strategy_value(), dec("1000"));
}

// AAPL 0.5 / NVDA 0.5 under the cap of 1,000, with 1,000 USDT free beside the 10 AAPL: the user's
// own order holds 8 of the AAPL, so the run sells only 2, and the cap leaves room for 10 NVDA of
// the 25 wanted. The cut is the limit's, with the cash there for all 25: the run names the limit.
TEST(RunnerBudgetCapTest, ABuyCutByTheCapNamesTheOperatingLimitNotTheCash) {
  CapWorld x;
  ASSERT_NO_FATAL_FAILURE(x.confirm_aapl_10());
  EngineWorld& w = x.w;
  w.exchange.place_user_limit_order(kXAAPL, "sell", "8", "150");
  x.publish_half_half();
  auto r = x.engine->run_cycle(next_day());
  ASSERT_TRUE(r) << r.error().text();
  const OutcomeReport report = map_run_outcome(r->outcome);
  EXPECT_EQ(report.code, "executed_short");
  EXPECT_EQ(report.detail,
            std::string(kExecutedShortDetail) + "운용 한도에 걸려 NVDA 15로트를 매수하지 못함");
  EXPECT_EQ(decimal_text(w.holding("NVDA")), "10");
  EXPECT_EQ(w.exchange.available("USDT"), dec("1000")) << "cash for all 25 stayed free";
}

}  // namespace
}  // namespace morvik::core::test
