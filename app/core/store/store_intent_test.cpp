// The intent log, aborts and chain anchors: the definitions the run engine relies on (open,
// aborted, reconciled, last reconciled), the stored texts, and writes that fail without a trace.

#include <gtest/gtest.h>

#include "app/core/store/store.h"
#include "app/core/store/testing/store_fixtures.h"

namespace morvik::core::store {
namespace {

using test::at;
using test::day;
using test::hash_n;
using test::RawDb;
using test::target;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;
using Targets = std::vector<OrderIntent>;

class IntentLogTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(path_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_.emplace(std::move(*s));
  }
  void append(const std::string& hash, Date effective, const Targets& targets = {}) {
    auto r = store_->append_intent(hash, effective, targets, now_);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  void reconcile(const std::string& hash) {
    auto r = store_->mark_reconciled(hash, now_);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  bool abort(const std::string& hash, std::string_view reason = "r") {
    auto r = store_->abort_intent(hash, reason, now_);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(false);
  }
  bool has(const std::string& hash) { return store_->has_intent(hash).value(); }
  std::vector<std::string> unreconciled() { return store_->unreconciled_hashes().value(); }
  Rows raw(const std::string& sql) { return RawDb(path_).rows(sql); }
  // Weights as text, so that the scale is compared too.
  static std::vector<std::pair<std::string, std::string>> texts(const Targets& t) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& o : t) out.emplace_back(o.symbol, o.target_weight.to_string());
    return out;
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "log.db";
  std::optional<Store> store_;
  UtcTime now_ = at(2025, 3, 4, 5, 6, 7);
};

TEST_F(IntentLogTest, NewStoreHasNothing) {
  EXPECT_TRUE(unreconciled().empty());
  EXPECT_FALSE(has(hash_n(1)));
  EXPECT_EQ(store_->legacy_chain_anchor().value(), std::nullopt);
  EXPECT_EQ(store_->strategy_anchor("s").value(), std::nullopt);
  EXPECT_TRUE(store_->last_reconciled_targets().value().empty());
  EXPECT_TRUE(store_->last_reconciled_left_to_sell().value().empty());
  EXPECT_EQ(store_->last_reconciled_effective_from().value(), std::nullopt);
  EXPECT_TRUE(store_->read_intent_log().value().empty());
}

TEST_F(IntentLogTest, AppendReconcileAndDuplicate) {
  const std::string h = hash_n(1);
  append(h, day(2025, 3, 1), {target("AAPL", "0.5")});
  EXPECT_TRUE(has(h));
  EXPECT_EQ(unreconciled(), std::vector<std::string>{h});

  auto dup = store_->append_intent(h, day(2025, 3, 1), {}, now_);
  ASSERT_FALSE(dup.has_value());
  ASSERT_TRUE(dup.error().is<StoreError::DuplicateIntent>());
  EXPECT_EQ(dup.error().text(),
            "같은 아티팩트 해시(" + h + ")의 실행 의도가 이미 존재함 — append-only (D4·S5)");
  EXPECT_EQ(store_->read_intent_log().value().size(), 1u);

  reconcile(h);
  EXPECT_TRUE(unreconciled().empty());
  EXPECT_TRUE(has(h));  // reconciled, still open: the artifact counts as executed
  EXPECT_FALSE(store_->append_intent(h, day(2025, 3, 1), {}, now_).has_value());

  const auto log = store_->read_intent_log().value();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (IntentLogRow{1, h, "2025-03-01", "INTENT",
                                  R"([{"symbol":"AAPL","target_weight":"0.5"}])",
                                  "2025-03-04T05:06:07+00:00"}));
  EXPECT_EQ(log[1], (IntentLogRow{2, h, "", "RECONCILED", "[]", "2025-03-04T05:06:07+00:00"}));
}

// Whichever connection wrote it, an unconfirmed run blocks a new INTENT; a confirmed or aborted one
// does not. The same hash is still a duplicate first.
TEST_F(IntentLogTest, ANewIntentIsRefusedWhileAnyRunIsUnconfirmed) {
  const std::string first = hash_n(30), second = hash_n(31);
  append(first, day(2025, 3, 1), {target("AAPL", "1")});
  struct Case {
    std::string hash;
    std::optional<std::string> error;
  } blocked[] = {
      {second, "확인되지 않은 실행 의도(" + first +
                   ")가 남아 있어 새 실행 의도를 기록하지 않음 — 대조 복구 전까지 신규 주문 금지"},
      {first, "같은 아티팩트 해시(" + first + ")의 실행 의도가 이미 존재함 — append-only (D4·S5)"},
  };
  Store other = *Store::open(path_);  // another process's connection
  for (Store* s : {&*store_, &other}) {
    for (const auto& c : blocked) {
      auto r = s->append_intent(c.hash, day(2025, 3, 2), {}, now_);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), *c.error);
    }
  }
  EXPECT_EQ(raw("SELECT COUNT(*) FROM intent_log"), (Rows{{"1"}})) << "nothing written";

  // Confirmed: the next run may be recorded. Aborted: likewise.
  reconcile(first);
  ASSERT_TRUE(other.append_intent(second, day(2025, 3, 2), {}, now_).has_value());
  EXPECT_FALSE(store_->append_intent(hash_n(32), day(2025, 3, 3), {}, now_).has_value());
  ASSERT_TRUE(abort(second));
  append(hash_n(32), day(2025, 3, 3));
}

TEST_F(IntentLogTest, AbortNamesTheLatestOpenIntentOnce) {
  const std::string h = hash_n(2);
  EXPECT_FALSE(abort(h));  // no INTENT at all: nothing written
  EXPECT_EQ(raw("SELECT COUNT(*) FROM intent_abort"), (Rows{{"0"}}));

  append(h, day(2025, 1, 1));
  EXPECT_TRUE(abort(h, "first"));
  EXPECT_FALSE(has(h));
  EXPECT_TRUE(unreconciled().empty());

  append(h, day(2025, 1, 1));  // an aborted hash may be recorded again
  EXPECT_TRUE(has(h));
  EXPECT_EQ(unreconciled(), std::vector<std::string>{h});
  EXPECT_TRUE(abort(h, "second"));
  EXPECT_FALSE(abort(h, "third"));
  EXPECT_EQ(raw("SELECT intent_seq, artifact_hash, reason, aborted_at FROM intent_abort ORDER BY "
                "seq"),
            (Rows{{"1", h, "first", "2025-03-04T05:06:07+00:00"},
                  {"2", h, "second", "2025-03-04T05:06:07+00:00"}}));
}

// One fixture holding every state a hash can be in, including rows only an older installation
// could have written (two open INTENT rows of one hash, a RECONCILED row without INTENT).
TEST_F(IntentLogTest, DefinitionsOverMixedHistory) {
  const std::string open1 = hash_n(1), done = hash_n(2), aborted = hash_n(3), reopened = hash_n(4),
                    orphan = hash_n(5), double_open = hash_n(6), done_then_aborted = hash_n(7),
                    twice_pending = hash_n(8);
  // Several unconfirmed runs at once are only ever written by older installations (a new INTENT
  // is refused while one is unconfirmed): those rows go in directly.
  RawDb db(path_);
  const auto raw_intent = [&](const std::string& hash, const char* date, const char* targets) {
    db.exec(
        "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
        "committed_at) VALUES ('" +
        hash + "', '" + date + "', 'INTENT', '" + targets + "', 't')");
  };
  append(done, day(2025, 1, 2), {target("B", "0.7"), target("Z", "0"), target("C", "0.30")});
  reconcile(done);
  append(aborted, day(2025, 1, 3));
  ASSERT_TRUE(abort(aborted));
  append(reopened, day(2025, 1, 4));
  ASSERT_TRUE(abort(reopened));
  reconcile(orphan);
  append(done_then_aborted, day(2025, 6, 1), {target("X", "1")});
  reconcile(done_then_aborted);
  // A confirmed run is never aborted now; older installations did so.
  db.exec(
      "INSERT INTO intent_abort (intent_seq, artifact_hash, reason, aborted_at) SELECT seq, "
      "artifact_hash, 'r', 't' FROM intent_log WHERE event = 'INTENT' AND artifact_hash = '" +
      done_then_aborted + "'");
  raw_intent(open1, "2025-01-01", R"([{"symbol":"A","target_weight":"1"}])");
  raw_intent(reopened, "2025-01-04", R"([{"symbol":"R","target_weight":"1"}])");
  for (const char* targets : {R"([["D","0.1"]])", R"([["D","0.2"]])"})
    raw_intent(double_open, "2025-01-05", targets);
  for (int i = 0; i < 2; ++i) raw_intent(twice_pending, "2025-01-06", "[]");
  reconcile(double_open);  // one RECONCILED row settles both open rows of the hash

  // Open and unreconciled, oldest first, a hash once per such row.
  EXPECT_EQ(unreconciled(),
            (std::vector<std::string>{open1, reopened, twice_pending, twice_pending}));
  const std::pair<std::string, bool> has_cases[] = {
      {open1, true},   {done, true},        {aborted, false},           {reopened, true},
      {orphan, false}, {double_open, true}, {done_then_aborted, false}, {twice_pending, true},
  };
  for (const auto& [h, expected] : has_cases) EXPECT_EQ(has(h), expected) << h;

  // The latest open INTENT of a hash, reconciled or not.
  EXPECT_EQ(texts(store_->intent_targets(double_open).value()),
            (std::vector<std::pair<std::string, std::string>>{{"D", "0.2"}}));
  EXPECT_EQ(texts(store_->intent_targets(reopened).value()),
            (std::vector<std::pair<std::string, std::string>>{{"R", "1"}}));
  for (const std::string& h : {aborted, orphan, hash_n(99)}) {
    auto r = store_->intent_targets(h);
    ASSERT_FALSE(r.has_value()) << h;
    EXPECT_EQ(r.error().text(), "SQLite 오류: Query returned no rows");
  }

  // The last reconciled intent is the open reconciled row with the highest seq (double_open's
  // second row); done_then_aborted has a later date but is aborted and counts for nothing.
  EXPECT_EQ(texts(store_->last_reconciled_targets().value()),
            (std::vector<std::pair<std::string, std::string>>{{"D", "0.2"}}));
  EXPECT_EQ(store_->last_reconciled_effective_from().value(), day(2025, 1, 5));
}

TEST_F(IntentLogTest, LastReconciledTargetsKeepPositiveWeightsAndDateIsTheLatest) {
  const std::string earlier = hash_n(10), later = hash_n(11);
  append(earlier, day(2025, 4, 1), {target("NVDA", "1"), target("MSFT", "0.5")});
  reconcile(earlier);
  // TSLA's zero weight is the artifact's own: no earlier run held it.
  append(later, day(2025, 3, 1), {target("AAPL", "0.5"), target("MSFT", "0"), target("TSLA", "0")});
  reconcile(later);
  EXPECT_EQ(
      raw("SELECT targets_json FROM intent_log WHERE seq = 3"),
      (Rows{{R"([{"symbol":"AAPL","target_weight":"0.5"},{"symbol":"MSFT","target_weight":"0"},)"
             R"({"symbol":"TSLA","target_weight":"0"}])"}}));
  EXPECT_EQ(texts(store_->last_reconciled_targets().value()),
            (std::vector<std::pair<std::string, std::string>>{{"AAPL", "0.5"}}));
  EXPECT_EQ(store_->last_reconciled_effective_from().value(), day(2025, 4, 1));

  // An open run that is not confirmed changes neither.
  append(hash_n(12), day(2025, 4, 2), {target("TSLA", "1"), target("AAPL", "0")});
  EXPECT_EQ(texts(store_->last_reconciled_targets().value()),
            (std::vector<std::pair<std::string, std::string>>{{"AAPL", "0.5"}}));
  EXPECT_EQ(store_->last_reconciled_effective_from().value(), day(2025, 4, 1));

  // A stored date that is not "%Y-%m-%d" is reported, not guessed.
  RawDb(path_).exec("UPDATE intent_log SET effective_from = '2025-13-01' WHERE seq = 1");
  auto r = store_->last_reconciled_effective_from();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "저장소 레코드 손상: 날짜 형식 오류: 2025-13-01");
}

// A confirmed run is never aborted, whoever asks (the user's reset of a list that another engine
// has confirmed since, say): false, and nothing is written.
TEST_F(IntentLogTest, AbortLeavesAReconciledRunAlone) {
  const std::string done = hash_n(60), open = hash_n(61);
  append(done, day(2025, 5, 1), {target("AAPL", "1")});
  reconcile(done);
  EXPECT_FALSE(abort(done));
  EXPECT_EQ(raw("SELECT COUNT(*) FROM intent_abort"), (Rows{{"0"}}));
  EXPECT_TRUE(has(done));
  EXPECT_EQ(texts(store_->last_reconciled_targets().value()),
            (std::vector<std::pair<std::string, std::string>>{{"AAPL", "1"}}));
  // An unconfirmed run still is.
  append(open, day(2025, 5, 2));
  EXPECT_TRUE(abort(open));
  EXPECT_FALSE(abort(done));
  EXPECT_EQ(raw("SELECT artifact_hash FROM intent_abort"), (Rows{{open}}));
}

// What a confirmed run left to sell is kept in its RECONCILED row and read back for the last
// reconciled intent only; rows written without such a list ("[]", as every earlier program wrote
// them) leave nothing to sell.
TEST_F(IntentLogTest, WhatTheLastConfirmedRunLeftToSell) {
  const auto left = [&] { return texts(store_->last_reconciled_left_to_sell().value()); };
  using Texts = std::vector<std::pair<std::string, std::string>>;
  const std::string a = hash_n(70), b = hash_n(71), c = hash_n(72), d = hash_n(73), e = hash_n(74);
  append(a, day(2025, 6, 1), {target("AAPL", "1"), target("NVDA", "0"), target("MSFT", "0")});
  const Targets nvda = {target("NVDA", "0")};
  ASSERT_TRUE(store_->mark_reconciled(a, now_, nvda).has_value());
  EXPECT_EQ(raw("SELECT event, targets_json FROM intent_log WHERE seq = 2"),
            (Rows{{"RECONCILED", R"([{"symbol":"NVDA","target_weight":"0"}])"}}));
  EXPECT_EQ(left(), (Texts{{"NVDA", "0"}}));
  // The RECONCILED row's list is no target list of any run.
  EXPECT_EQ(texts(store_->last_reconciled_targets().value()), (Texts{{"AAPL", "1"}}));
  EXPECT_TRUE(unreconciled().empty());

  // Runs that were not confirmed change nothing: one open, one aborted.
  append(b, day(2025, 6, 2), {target("TSLA", "1")});
  EXPECT_EQ(left(), (Texts{{"NVDA", "0"}}));
  ASSERT_TRUE(abort(b));
  EXPECT_EQ(left(), (Texts{{"NVDA", "0"}}));

  // The next confirmed run decides; a later RECONCILED row of the same run replaces its list.
  append(c, day(2025, 6, 3), {target("AAPL", "1"), target("NVDA", "0")});
  reconcile(c);
  EXPECT_TRUE(left().empty());
  const Targets both = {target("NVDA", "0"), target("GONE", "0")};
  ASSERT_TRUE(store_->mark_reconciled(c, now_, both).has_value());
  EXPECT_EQ(left(), (Texts{{"NVDA", "0"}, {"GONE", "0"}}));

  // Written by an earlier program: "[]".
  RawDb db(path_);
  const auto row = [&](const std::string& hash, const char* date, const char* event,
                       const char* json) {
    db.exec(
        "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
        "committed_at) VALUES ('" +
        hash + "', '" + date + "', '" + event + "', '" + json + "', 't')");
  };
  row(d, "2025-06-04", "INTENT", R"([{"symbol":"NVDA","target_weight":"0"}])");
  row(d, "", "RECONCILED", "[]");
  EXPECT_TRUE(left().empty());

  // A RECONCILED row written before the INTENT counts for the hash, but its list is of another
  // run: nothing is sold for it.
  row(e, "", "RECONCILED", R"([{"symbol":"NVDA","target_weight":"0"}])");
  row(e, "2025-06-05", "INTENT", "[]");
  EXPECT_TRUE(left().empty());

  ASSERT_TRUE(store_->mark_reconciled(e, now_, nvda).has_value());
  EXPECT_EQ(left(), (Texts{{"NVDA", "0"}}));

  // A damaged list is reported, not guessed at.
  db.exec(
      "UPDATE intent_log SET targets_json = '[{\"symbol\":\"A\"' WHERE seq = "
      "(SELECT MAX(seq) FROM intent_log)");
  auto damaged = store_->last_reconciled_left_to_sell();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().is<StoreError::IntentJson>()) << damaged.error().text();
}

// The runs aborted since the last confirmed one, oldest first, with their positive targets: a
// run aborted before it is the confirmed run's past, and a run that is still open is not aborted.
TEST_F(IntentLogTest, RunsAbortedSinceTheLastConfirmedOne) {
  using Texts = std::vector<std::pair<std::string, std::string>>;
  const auto aborted = [&] {
    std::vector<std::pair<std::string, Texts>> out;
    const auto runs = store_->runs_since_last_reconciled().value();
    for (const auto& run : runs) {
      if (!run.aborted) continue;
      std::vector<OrderIntent> positive;
      for (const OrderIntent& t : run.targets)
        if (t.target_weight > Decimal()) positive.push_back(t);
      out.emplace_back(run.artifact_hash, texts(positive));
    }
    return out;
  };
  const std::string a = hash_n(80), b = hash_n(81), c = hash_n(82), d = hash_n(83);
  append(a, day(2025, 7, 1), {target("AAPL", "1")});
  ASSERT_TRUE(abort(a));
  EXPECT_EQ(aborted().size(), 1u) << "no run confirmed yet: every aborted one";
  append(a, day(2025, 7, 1), {target("AAPL", "1")});
  reconcile(a);
  EXPECT_TRUE(aborted().empty());

  append(b, day(2025, 7, 2), {target("AAPL", "0.5"), target("NVDA", "0.5"), target("MSFT", "0")});
  ASSERT_TRUE(abort(b));
  append(c, day(2025, 7, 3), {target("TSLA", "1")});
  ASSERT_TRUE(abort(c));
  append(d, day(2025, 7, 4), {target("AMZN", "1")});  // open, not aborted
  EXPECT_EQ(aborted(), (std::vector<std::pair<std::string, Texts>>{
                           {b, {{"AAPL", "0.5"}, {"NVDA", "0.5"}}}, {c, {{"TSLA", "1"}}}}));

  reconcile(d);
  EXPECT_TRUE(aborted().empty()) << "the confirmed run is what is carried now";
}

TEST_F(IntentLogTest, TargetListRoundTripsExactly) {
  const Targets targets = {target("AAPL", "0.250"),
                           target("MSFT", "-0.1"),
                           target("BRK.B", "0.0000000000000000000000000001"),
                           target("Q\"uote\\d/", "1"),
                           target("삼성전자", "0"),
                           OrderIntent{std::string("N\0L\n", 4), test::dec("0.5")}};
  append(hash_n(20), day(2025, 2, 2), targets);
  const auto back = store_->intent_targets(hash_n(20)).value();
  EXPECT_EQ(texts(back), texts(targets));
  EXPECT_EQ(raw("SELECT targets_json FROM intent_log"),
            (Rows{{R"([{"symbol":"AAPL","target_weight":"0.250"},)"
                   R"({"symbol":"MSFT","target_weight":"-0.1"},)"
                   R"({"symbol":"BRK.B","target_weight":"0.0000000000000000000000000001"},)"
                   R"({"symbol":"Q\"uote\\d/","target_weight":"1"},)"
                   R"({"symbol":"삼성전자","target_weight":"0"},)"
                   R"({"symbol":"N\u0000L\n","target_weight":"0.5"}])"}}));
}

TEST_F(IntentLogTest, StoredTargetTextThatCannotBeReadIsAnIntentJsonError) {
  RawDb(path_).exec(
      "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, committed_at) "
      "VALUES ('h', '2025-01-01', 'INTENT', '[{\"symbol\":\"A\",\"target_weight\":0.5}]', 't')");
  auto r = store_->intent_targets("h");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<StoreError::IntentJson>());
  EXPECT_TRUE(r.error().text().starts_with("의도 로그 JSON 파싱 실패: ")) << r.error().text();
}

TEST_F(IntentLogTest, TimesAreRfc3339WithOffsetAndShortestFraction) {
  const struct {
    UtcTime t;
    const char* text;
  } cases[] = {
      {at(2025, 3, 4, 5, 6, 7, 120), "2025-03-04T05:06:07.120+00:00"},
      {at(2025, 3, 4, 5, 6, 7), "2025-03-04T05:06:07+00:00"},
      {at(2025, 3, 4, 5, 6, 7) + std::chrono::microseconds(5), "2025-03-04T05:06:07.000005+00:00"},
  };
  uint64_t n = 30;
  for (const auto& c : cases) {
    const std::string h = hash_n(n++);
    ASSERT_TRUE(store_->append_intent(h, day(2025, 1, 1), {}, c.t).has_value());
    ASSERT_TRUE(store_->abort_intent(h, "x", c.t).has_value());
    ASSERT_TRUE(store_->mark_reconciled(h, c.t).has_value());
    EXPECT_EQ(raw("SELECT DISTINCT committed_at FROM intent_log WHERE artifact_hash = '" + h + "'"),
              (Rows{{c.text}}));
    EXPECT_EQ(raw("SELECT aborted_at FROM intent_abort WHERE artifact_hash = '" + h + "'"),
              (Rows{{c.text}}));
  }
}

// Text from outside (rejection texts, symbols) is bound as a parameter: quotes, SQL and Korean
// are stored and read back byte for byte and execute nothing.
TEST_F(IntentLogTest, HostileTextIsStoredByteForByte) {
  const std::string texts_in[] = {
      "'); DROP TABLE intent_log; --",
      "it's \"quoted\" ; SELECT * FROM account_masked",
      "주문 거부: 잔고 부족 (51008) — 최소 주문 수량 미달",
      std::string("nul\0inside", 10),
      "%s %n {} ?1 :name @x $y",
  };
  uint64_t n = 40;
  for (const std::string& text : texts_in) {
    const std::string h = hash_n(n++);
    append(h, day(2025, 1, 1), {OrderIntent{text, test::dec("0.5")}});
    EXPECT_EQ(store_->intent_targets(h).value().at(0).symbol, text);
    EXPECT_TRUE(abort(h, text));
    RawDb db(path_);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db.handle(), "SELECT reason FROM intent_abort WHERE artifact_hash = ?1",
                           -1, &st, nullptr),
        SQLITE_OK);
    sqlite3_bind_text(st, 1, h.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                          static_cast<size_t>(sqlite3_column_bytes(st, 0))),
              text);
    sqlite3_finalize(st);
  }
  EXPECT_EQ(RawDb(path_).tables().size(), 10u);
  ASSERT_TRUE(store_->set_anchor("'; DELETE FROM chain_anchor; --", hash_n(1)).has_value());
  EXPECT_EQ(store_->strategy_anchor("'; DELETE FROM chain_anchor; --").value(), hash_n(1));
}

TEST_F(IntentLogTest, FailedWritesLeaveNoRowAndNoOpenTransaction) {
  // A symbol that is not UTF-8 cannot be written as JSON.
  const Targets not_utf8 = {target("ok", "1"), OrderIntent{"\xff\xfe", {}}};
  auto bad = store_->append_intent(hash_n(50), day(2025, 1, 1), not_utf8, now_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<StoreError::IntentJson>()) << bad.error().text();
  EXPECT_FALSE(has(hash_n(50)));

  // A refused insert (a trigger stands in for a failing disk) rolls the transaction back.
  RawDb(path_).exec(
      "CREATE TRIGGER refuse_reconciled BEFORE INSERT ON intent_log WHEN NEW.event = 'RECONCILED' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  append(hash_n(51), day(2025, 1, 1));
  auto r = store_->mark_reconciled(hash_n(51), now_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "SQLite 오류: disk says no");
  EXPECT_EQ(unreconciled(), std::vector<std::string>{hash_n(51)});
  // The connection is usable: nothing was left open.
  ASSERT_TRUE(abort(hash_n(51)));
  append(hash_n(52), day(2025, 1, 1));
  EXPECT_EQ(store_->read_intent_log().value().size(), 2u);
}

TEST_F(IntentLogTest, AnchorsMoveTogetherAndLegacyAnchorChainsUntilTheFirstStrategyAnchor) {
  RawDb(path_).exec("INSERT INTO chain_anchor VALUES (1, '" + hash_n(1) + "')");
  EXPECT_EQ(store_->legacy_anchor_if_unmigrated().value(), hash_n(1));
  EXPECT_EQ(store_->strategy_anchor("a").value(), hash_n(1));
  EXPECT_EQ(store_->strategy_anchor("b").value(), hash_n(1));

  ASSERT_TRUE(store_->set_anchor("a", hash_n(2)).has_value());
  EXPECT_EQ(store_->strategy_anchor("a").value(), hash_n(2));
  EXPECT_EQ(store_->strategy_anchor("b").value(), std::nullopt);
  EXPECT_EQ(store_->legacy_chain_anchor().value(), hash_n(2));
  EXPECT_EQ(store_->legacy_anchor_if_unmigrated().value(), std::nullopt);

  ASSERT_TRUE(store_->set_anchor("b", hash_n(3)).has_value());
  EXPECT_EQ(store_->strategy_anchor("a").value(), hash_n(2));
  EXPECT_EQ(store_->legacy_chain_anchor().value(), hash_n(3));

  // Both anchors change together or not at all.
  RawDb(path_).exec(
      "CREATE TRIGGER refuse_anchor BEFORE INSERT ON chain_anchor "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_FALSE(store_->set_anchor("a", hash_n(4)).has_value());
  EXPECT_EQ(store_->strategy_anchor("a").value(), hash_n(2));
  EXPECT_EQ(store_->legacy_chain_anchor().value(), hash_n(3));
}

}  // namespace
}  // namespace morvik::core::store
