// The run engine's portfolio query: the verified account with the exchange's positions and
// equity, and its failures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/testing/runner_fixture.h"

namespace morvik::core::test {
namespace {

TEST_F(RunnerTest, PortfolioQuery) {
  w.hold("AAPL", "2", "200");
  w.exchange.set_total_eq("1200");
  auto p = engine().query_portfolio();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->account_id, w.account.account_id);
  EXPECT_EQ(p->broker, "okx");
  EXPECT_EQ(p->masked_label, w.account.masked_label);
  ASSERT_FALSE(p->positions.empty());
  EXPECT_EQ(p->positions.front().symbol, "AAPL");
  EXPECT_EQ(p->total_equity.currency, "USD");
  EXPECT_EQ(p->total_equity.amount, dec("1200"));
  EXPECT_EQ(engine().phase(), RunPhase::Idle);

  w.exchange.fail_path("/api/v5/account/balance", Fault::respond(503, "busy"));
  auto failed = engine().query_portfolio();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "브로커: 브로커 HTTP 오류 503: busy");
  w.exchange.clear_faults();

  raw_sql(w, "DELETE FROM account_masked");
  const size_t requests = w.exchange.request_count();
  auto none = engine().query_portfolio();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "검증된 계좌 없음 — K1/K2 키 검증을 통과한 계좌만 포트폴리오 조회 가능 (P3)");
  EXPECT_EQ(w.exchange.request_count(), requests);
}

}  // namespace
}  // namespace morvik::core::test
