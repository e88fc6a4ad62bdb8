/*
 * Pins the exact JSON text the shell's records become on their way to the page. The tests build a
 * record by hand or convert one from a core type, pass it through to_json and compact_json, and
 * compare the whole string, so a renamed key, a changed order or a dropped null fails. The tests
 * share no state and can run in any order; the time helper below serves more than one of them.
 */
#include "app/shell/commands/ipc_records.h"

#include <gtest/gtest.h>

namespace morvik::shell {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time, offset
// included.
UtcTime at(const char* text) { return *parse_rfc3339(text); }

// Members left unset must still appear, as null, so the page finds the same keys in each state.
// The cap is text on both sides: "250.5" is written with its quotes and never becomes a JSON
// number.
TEST(IpcRecords, AppStateOfAnUnconfiguredStartWritesEveryKeyInOrder) {
  AppState s;
  s.state = "unconfigured";
  s.auto_rebalance = true;
  s.budget_cap_usdt = "250.5";
  EXPECT_EQ(
      compact_json(to_json(s)),
      R"({"configured":false,"state":"unconfigured","recovery_pending":0,"alarm":null,)"
      R"("auto_rebalance":true,"budget_cap_usdt":"250.5","last_cycle":null,"awaiting_sale":null})");
}

TEST(IpcRecords, NestedRecordsAreWrittenInPlaceByTheSameRules) {
  AppState s;
  s.configured = true;
  s.state = "idle";
  s.recovery_pending = 2;
  s.alarm = alarm_from_pending({"서명 불일치", core::AlarmKind::VerifyMismatch});
  s.last_cycle = CycleLog{at("2024-03-05T10:00:00.250+00:00"), "auto", "error", std::nullopt};
  EXPECT_EQ(compact_json(to_json(s)),
            R"({"configured":true,"state":"idle","recovery_pending":2,)"
            R"("alarm":{"kind":"verify_mismatch","message":"서명 불일치"},)"
            R"("auto_rebalance":false,"budget_cap_usdt":null,)"
            R"("last_cycle":{"at":"2024-03-05T10:00:00.250+00:00","trigger":"auto",)"
            R"("outcome":"error","detail":null},"awaiting_sale":null})");

  // The 64 letters only give the hash a realistic length; the expected text below is joined from
  // the same repeated string so that the two cannot drift apart.
  RunOutcome run{"executed", "sha256:" + std::string(64, 'a'), "완료", std::nullopt};
  EXPECT_EQ(compact_json(to_json(run)),
            R"({"outcome":"executed","artifact_hash":"sha256:)" + std::string(64, 'a') +
                R"(","detail":"완료","alarm":null,"awaiting_sale":null})");
}

// The page receives these codes as text, so the enumerator's mapping to snake case is part of the
// reply format. VerifyMismatch is covered by the nested alarm above.
TEST(IpcRecords, AlarmKindsAreTheEnginesCodes) {
  EXPECT_EQ(alarm_from_pending({"m", core::AlarmKind::ArtifactInvalid}).kind, "artifact_invalid");
  EXPECT_EQ(alarm_from_pending({"m", core::AlarmKind::OrdersRejected}).kind, "orders_rejected");
}

TEST(IpcRecords, PortfolioPositionsAndEmptyLists) {
  Portfolio p{
      {{"현금(USDT+USDC)", "10.50", std::nullopt, "cash"}, {"AAPL", "1.000", "190.25", "stock"}},
      "200.75",
      "USD"};
  // The first piece needs the delimiter j because the cash symbol contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early. The later pieces have no such
  // pair inside them.
  EXPECT_EQ(
      compact_json(to_json(p)),
      R"j({"positions":[{"symbol":"현금(USDT+USDC)","quantity":"10.50","value":null,)j"
      R"("kind":"cash"},{"symbol":"AAPL","quantity":"1.000","value":"190.25","kind":"stock"}],)"
      R"("total_equity":"200.75","currency":"USD"})");
  // With no positions the key stays and holds an empty array, never null, and the same goes for a
  // bare list.
  EXPECT_EQ(compact_json(to_json(Portfolio{{}, "0", "USDT"})),
            R"({"positions":[],"total_equity":"0","currency":"USDT"})");
  EXPECT_EQ(compact_json(to_json_array(std::vector<Position>{})), "[]");

  // A curve without points is still an object that names its strategy.
  core::BacktestCurveResponse none{"value_tilt_k10", {}};
  EXPECT_EQ(compact_json(to_json(backtest_curve_from(none))),
            R"({"strategy_id":"value_tilt_k10","points":[]})");
  // Points keep the order they came in, and equity is carried as text, so "1.0" does not shrink to
  // 1.
  core::BacktestCurveResponse two{
      "composite_equal_k10",
      {{*parse_date("2024-01-02"), "1.0"}, {*parse_date("2024-01-03"), "1.05"}}};
  EXPECT_EQ(
      compact_json(to_json(backtest_curve_from(two))),
      R"({"strategy_id":"composite_equal_k10","points":[{"as_of":"2024-01-02","equity":"1.0"},)"
      R"({"as_of":"2024-01-03","equity":"1.05"}]})");
}

TEST(IpcRecords, SmallRepliesKeepTheirKeyOrder) {
  // The figures are ready-made display text: the plus sign and the percent sign pass through
  // untouched.
  Strategy s{"composite_equal_k10", "밸런스드", "설명", "+735.11%", "7.41%", "2.142", true};
  EXPECT_EQ(compact_json(to_json(s)),
            R"({"id":"composite_equal_k10","label":"밸런스드","description":"설명",)"
            R"("total_return_pct":"+735.11%","max_drawdown_pct":"7.41%","sharpe":"2.142",)"
            R"("active":true})");
  EXPECT_EQ(compact_json(to_json(RegisteredAccount{"12345678", "1***8", {"read_only", "trade"}})),
            R"({"account_id":"12345678","masked_label":"1***8","perms":["read_only","trade"]})");
  EXPECT_EQ(compact_json(to_json(ServerConfigView{"https://s.example", "keyring"})),
            R"({"server_url":"https://s.example","token_storage":"keyring"})");
  EXPECT_EQ(compact_json(to_json(PublicIp{"2001:db8::1", true})),
            R"({"ip":"2001:db8::1","is_ipv6":true})");
}

// Quotes, backslashes, line breaks and control characters must come out escaped. The expected text
// is a raw string, so its \n is a backslash and a letter, while the one in the input is a real
// line break.
TEST(IpcRecords, TextsAreEscapedAndNeverBreakTheReply) {
  RunOutcome r{"idle", std::nullopt, "a \"quoted\"\nline\x01", Alarm{"artifact_invalid", "\\"}};
  EXPECT_EQ(compact_json(to_json(r)),
            R"({"outcome":"idle","artifact_hash":null,"detail":"a \"quoted\"\nline\u0001",)"
            R"("alarm":{"kind":"artifact_invalid","message":"\\"},"awaiting_sale":null})");
  // The lone byte 0xC3 opens a two-byte UTF-8 sequence that never ends. Here the reply only has to
  // parse as JSON; the last case of the next test pins what replaces an invalid byte.
  EXPECT_TRUE(OrderedJson::accept(compact_json(to_json(Alarm{"k", "\xc3"}))));
}

// Every record with each optional member present and absent, written as the page reads it today.
TEST(IpcRecords, EveryRecordIsWrittenByteForByte) {
  // These three values are reused inside several larger records below, so a change to one alters
  // the expected text of each case that holds it.
  const Alarm alarm{"orders_rejected", "주문 거부"};
  const CycleLog cycle{at("2024-03-05T10:00:00+00:00"), "manual", "executed", "체결 2건"};
  const AwaitingSale awaiting{{"AAPL", "MSFT"}, {"NVDA"}};
  // The pending count is 2^64 - 1, the largest unsigned 64-bit value. It would lose digits as a
  // double and turn negative as a signed number, so the case proves it is written as unsigned.
  AppState full_state{true,  "verifying", 18446744073709551615u, alarm, true, "0.0001",
                      cycle, awaiting};
  // Each pair holds the written text, then the expected one. In the last case the byte 0xFF
  // becomes U+FFFD (EF BF BD), and the literals are split before "b" because a hex escape would
  // otherwise take that letter as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {compact_json(to_json(alarm)), R"({"kind":"orders_rejected","message":"주문 거부"})"},
      {compact_json(to_json(cycle)),
       R"({"at":"2024-03-05T10:00:00+00:00","trigger":"manual","outcome":"executed",)"
       R"("detail":"체결 2건"})"},
      {compact_json(to_json(full_state)),
       R"({"configured":true,"state":"verifying","recovery_pending":18446744073709551615,)"
       R"("alarm":{"kind":"orders_rejected","message":"주문 거부"},"auto_rebalance":true,)"
       R"("budget_cap_usdt":"0.0001","last_cycle":{"at":"2024-03-05T10:00:00+00:00",)"
       R"("trigger":"manual","outcome":"executed","detail":"체결 2건"},)"
       R"("awaiting_sale":{"sales":["AAPL","MSFT"],"buys":["NVDA"]}})"},
      {compact_json(to_json(AppState{})),
       R"({"configured":false,"state":"","recovery_pending":0,"alarm":null,)"
       R"("auto_rebalance":false,"budget_cap_usdt":null,"last_cycle":null,"awaiting_sale":null})"},
      {compact_json(to_json(RunOutcome{"verify_mismatch", "sha256:ab", "대기", alarm, awaiting})),
       R"({"outcome":"verify_mismatch","artifact_hash":"sha256:ab","detail":"대기",)"
       R"("alarm":{"kind":"orders_rejected","message":"주문 거부"},)"
       R"("awaiting_sale":{"sales":["AAPL","MSFT"],"buys":["NVDA"]}})"},
      {compact_json(to_json(RunOutcome{})),
       R"({"outcome":"","artifact_hash":null,"detail":null,"alarm":null,"awaiting_sale":null})"},
      {compact_json(to_json(Position{"TSLA", "0.5", "100", "stock"})),
       R"({"symbol":"TSLA","quantity":"0.5","value":"100","kind":"stock"})"},
      {compact_json(to_json(Position{})), R"({"symbol":"","quantity":"","value":null,"kind":""})"},
      {compact_json(
           to_json(Portfolio{{Position{"TSLA", "0.5", std::nullopt, "stock"}}, "1", "USD"})),
       R"({"positions":[{"symbol":"TSLA","quantity":"0.5","value":null,"kind":"stock"}],)"
       R"("total_equity":"1","currency":"USD"})"},
      {compact_json(to_json(Strategy{})),
       R"({"id":"","label":"","description":"","total_return_pct":"","max_drawdown_pct":"",)"
       R"("sharpe":"","active":false})"},
      {compact_json(to_json(CurvePoint{*parse_date("1999-12-31"), "0.97"})),
       R"({"as_of":"1999-12-31","equity":"0.97"})"},
      {compact_json(to_json(BacktestCurve{"s", {CurvePoint{*parse_date("2024-02-29"), "1"}}})),
       R"({"strategy_id":"s","points":[{"as_of":"2024-02-29","equity":"1"}]})"},
      {compact_json(to_json(RegisteredAccount{"1", "m", {}})),
       R"({"account_id":"1","masked_label":"m","perms":[]})"},
      {compact_json(to_json(ServerConfigView{"", "plaintext-fallback"})),
       R"({"server_url":"","token_storage":"plaintext-fallback"})"},
      {compact_json(to_json(PublicIp{"203.0.113.7", false})),
       R"({"ip":"203.0.113.7","is_ipv6":false})"},
      {compact_json(to_json_array(std::vector<Strategy>{Strategy{"a", "", "", "", "", "", true}})),
       R"([{"id":"a","label":"","description":"","total_return_pct":"","max_drawdown_pct":"",)"
       R"("sharpe":"","active":true}])"},
      {compact_json(to_json(Alarm{"k",
                                  "a\xff"
                                  "b"})),
       "{\"kind\":\"k\",\"message\":\"a\xEF\xBF\xBD"
       "b\"}"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every record that differs.
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace morvik::shell
