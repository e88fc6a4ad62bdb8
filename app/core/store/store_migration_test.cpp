// Opening a database file: schema version 5 from any older version, one committed migration at a
// time; a newer file, a failing step or a file that is no database leaves the data as it was.

#include <gtest/gtest.h>

#include "app/core/store/store.h"
#include "app/core/store/testing/store_fixtures.h"

namespace morvik::core::store {
namespace {

using test::day;
using test::file_bytes;
using test::RawDb;
using test::TempDir;
using test::write_bytes;
using Rows = std::vector<std::vector<std::string>>;

// Compared as a whole with RawDb::tables(), so the names must stay sorted. A migration that adds a
// table needs an entry here and a new count in the upgrade test below.
const std::vector<std::string> kAllTables = {
    "account_masked",  "chain_anchor", "intent_abort", "intent_log",  "rebalance_meta",
    "reconciled_left", "run_journal",  "run_order",    "schema_meta", "strategy_chain_anchor"};

// None where schema_meta has no row, which is how a file at version 0 looks.
std::optional<std::string> version_of(const std::filesystem::path& p) {
  return RawDb(p).scalar("SELECT version FROM schema_meta WHERE id = 1");
}

// A file brought to `version` by the first `version` built-in steps.
void make_file_at(const std::filesystem::path& p, size_t version) {
  // first(0) is an empty list: the file then gets schema_meta but no version row.
  auto s = Store::open_with_migrations(p, builtin_migrations().first(version));
  ASSERT_TRUE(s.has_value()) << s.error().text();
}

TEST(StoreMigration, NewFileGetsEveryTableColumnAndConstraint) {
  TempDir dir;
  const auto p = dir / "new.db";
  ASSERT_TRUE(Store::open(p).has_value());
  RawDb db(p);
  EXPECT_EQ(version_of(p), "6");
  EXPECT_EQ(db.tables(), kAllTables);
  // Each row is name, type, NOT NULL flag and place in the primary key, all as text. The last is a
  // position, not a flag: reconciled_left has a key of two columns, numbered 1 and 2.
  const std::pair<const char*, Rows> columns[] = {
      {"schema_meta", {{"id", "INTEGER", "0", "1"}, {"version", "INTEGER", "1", "0"}}},
      {"chain_anchor", {{"id", "INTEGER", "0", "1"}, {"artifact_hash", "TEXT", "1", "0"}}},
      {"rebalance_meta", {{"id", "INTEGER", "0", "1"}, {"last_rebalance_date", "TEXT", "0", "0"}}},
      {"intent_log",
       {{"seq", "INTEGER", "0", "1"},
        {"artifact_hash", "TEXT", "1", "0"},
        {"effective_from", "TEXT", "1", "0"},
        {"event", "TEXT", "1", "0"},
        {"targets_json", "TEXT", "1", "0"},
        {"committed_at", "TEXT", "1", "0"}}},
      {"account_masked",
       {{"account_id", "TEXT", "0", "1"},
        {"broker", "TEXT", "1", "0"},
        {"masked_label", "TEXT", "1", "0"},
        {"keyring_ref", "TEXT", "1", "0"}}},
      {"intent_abort",
       {{"seq", "INTEGER", "0", "1"},
        {"intent_seq", "INTEGER", "1", "0"},
        {"artifact_hash", "TEXT", "1", "0"},
        {"reason", "TEXT", "1", "0"},
        {"aborted_at", "TEXT", "1", "0"}}},
      {"strategy_chain_anchor",
       {{"strategy_id", "TEXT", "0", "1"}, {"artifact_hash", "TEXT", "1", "0"}}},
      {"run_journal",
       {{"intent_seq", "INTEGER", "0", "1"},
        {"awaited_sales", "TEXT", "0", "0"},
        {"awaited_buys", "TEXT", "0", "0"}}},
      {"run_order",
       {{"seq", "INTEGER", "0", "1"},
        {"intent_seq", "INTEGER", "1", "0"},
        {"cl_ord_id", "TEXT", "1", "0"},
        {"symbol", "TEXT", "1", "0"},
        {"inst_id", "TEXT", "1", "0"},
        {"side", "TEXT", "1", "0"},
        {"asked", "TEXT", "1", "0"},
        {"ord_id", "TEXT", "0", "0"},
        {"filled", "TEXT", "0", "0"},
        {"sent_at", "TEXT", "1", "0"},
        {"ended_at", "TEXT", "0", "0"},
        {"coin_fee", "TEXT", "0", "0"}}},
      {"reconciled_left",
       {{"reconciled_seq", "INTEGER", "1", "1"},
        {"symbol", "TEXT", "1", "2"},
        {"quantity", "TEXT", "1", "0"}}},
  };
  for (const auto& [table, expected] : columns) {
    // "notnull" is quoted because it is also an SQL keyword in SQLite.
    EXPECT_EQ(db.rows(std::string("SELECT name, type, \"notnull\", pk FROM pragma_table_info('") +
                      table + "')"),
              expected)
        << table;
  }
  // The name filter leaves out indexes that SQLite makes by itself for constraints.
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = "
                    "'intent_log' AND name NOT LIKE 'sqlite_%'"),
            (Rows{{"idx_intent_hash"}, {"idx_intent_effective"}}));
  // A single row proves two things: intent_abort has exactly one index, and that index is unique.
  EXPECT_EQ(db.rows("SELECT \"unique\" FROM pragma_index_list('intent_abort')"), (Rows{{"1"}}));
  // The single-row tables and the event values are enforced by CHECK constraints.
  EXPECT_THROW(db.exec("INSERT INTO chain_anchor VALUES (2, 'h')"), std::runtime_error);
  // The table already holds row 1, so id 2 clashes with no key and only the CHECK can refuse it.
  EXPECT_THROW(db.exec("INSERT INTO schema_meta VALUES (2, 1)"), std::runtime_error);
  // last_rebalance_date may be NULL, so the refusal is due to the id.
  EXPECT_THROW(db.exec("INSERT INTO rebalance_meta VALUES (2, NULL)"), std::runtime_error);
  // Every NOT NULL column gets a value, which leaves the event as the only reason to refuse the
  // row.
  EXPECT_THROW(db.exec("INSERT INTO intent_log (artifact_hash, effective_from, event, "
                       "targets_json, committed_at) VALUES ('h', '', 'OTHER', '[]', 't')"),
               std::runtime_error);
  // Here the side is the only bad value. That no run has seq 1 does not matter, since the table
  // has no foreign key.
  EXPECT_THROW(db.exec("INSERT INTO run_order (intent_seq, cl_ord_id, symbol, inst_id, side, "
                       "asked, sent_at) VALUES (1, 'c', 'A', 'XA-USDT', 'hold', '1', 't')"),
               std::runtime_error);
  // No foreign keys anywhere.
  for (const auto& t : kAllTables) {
    EXPECT_EQ(db.rows("SELECT * FROM pragma_foreign_key_list('" + t + "')"), Rows{}) << t;
  }
}

// Compares whole files, because a committed write would show even with equal rows: SQLite counts
// changes in the file header.
TEST(StoreMigration, FileAtSupportedVersionIsOpenedWithoutWriting) {
  TempDir dir;
  const auto p = dir / "v4.db";
  ASSERT_TRUE(Store::open(p).has_value());
  const std::string before = file_bytes(p);
  ASSERT_TRUE(Store::open(p).has_value());
  EXPECT_EQ(file_bytes(p), before);
}

// From every older version the missing steps run, and only those: rows written at the old version
// survive, and a failure of the last step leaves the file at the step before it, since each step
// is committed on its own.
TEST(StoreMigration, EveryOlderVersionIsUpgradedOneCommittedStepAtATime) {
  // Covers each start from an empty version 0 up to 5, the last version before the current one.
  for (size_t from = 0; from <= 5; ++from) {
    SCOPED_TRACE(from);
    TempDir dir;
    const auto p = dir / "old.db";
    make_file_at(p, from);
    // Version 0 has no intent_log yet, so there is no row to carry over.
    if (from >= 1) {
      RawDb(p).exec(
          "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
          "committed_at) VALUES ('sha256:aa', '2025-01-02', 'INTENT', '[]', 't')");
    }
    EXPECT_EQ(version_of(p), from == 0 ? std::nullopt : std::optional(std::to_string(from)));

    // Index 3 is the step to version 4. Its replacement first creates a table and then calls an
    // unknown function, so the step fails with work already done that must be undone.
    std::vector<Migration> broken(builtin_migrations().begin(), builtin_migrations().end());
    broken[3].sql = "CREATE TABLE strategy_chain_anchor (strategy_id TEXT); SELECT nonsense();";
    // From these versions at least one good step runs before the broken one. A file at 1, for
    // example, commits steps 2 and 3, fails at 4 and stays at 3.
    if (from < 3) {
      auto r = Store::open_with_migrations(p, broken);
      ASSERT_FALSE(r.has_value());
      ASSERT_TRUE(r.error().is<StoreError::MigrationFailed>());
      EXPECT_EQ(r.error().get_if<StoreError::MigrationFailed>()->version, 4);
      EXPECT_EQ(version_of(p), "3");
      // 10 - 4 = 6 tables. strategy_chain_anchor is among the four missing ones, so the broken
      // step's own table is gone as well.
      EXPECT_EQ(RawDb(p).tables().size(),
                kAllTables.size() - 4);  // all but the v4, v5 and v6 tables
    }

    // For a start below 3 this continues from the 3 that the failed attempt left, which shows that
    // a failed upgrade can be resumed on the same file.
    auto s = Store::open(p);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(version_of(p), "6");
    EXPECT_EQ(RawDb(p).tables(), kAllTables);
    auto log = s->read_intent_log();
    ASSERT_TRUE(log.has_value());
    // The one row written at the old version is still there, and no step added another.
    EXPECT_EQ(log->size(), from >= 1 ? 1u : 0u);
  }
}

// The effective-date index belongs to no schema version: a file written by an older program at
// any version gets it when opened, stays at its version otherwise, and reads as before; the older
// program then goes on writing the file, and its rows are found through the index.
TEST(StoreMigration, FilesOfOlderProgramsGetTheLookupIndexAndReadAsBefore) {
  for (size_t from = 1; from <= 4; ++from) {
    SCOPED_TRACE(from);
    TempDir dir;
    const auto p = dir / "old.db";
    {
      // The file is built with plain SQL, not with make_file_at, because opening it through Store
      // would already add the index under test.
      RawDb db(p);
      db.exec(std::string("CREATE TABLE schema_meta (id INTEGER PRIMARY KEY CHECK (id = 1), "
                          "version INTEGER NOT NULL);") +
              "INSERT INTO schema_meta VALUES (1, " + std::to_string(from) + ");");
      // Runs the SQL of steps 1 to `from`. The version row was written by hand above, since the
      // SQL is run here without Store's own recording.
      for (size_t v = 0; v < from; ++v) db.exec(builtin_migrations()[v].sql);
      db.exec(
          "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
          "committed_at) VALUES ('sha256:aa', '2025-01-02', 'INTENT', '[]', 't'), "
          "('sha256:aa', '', 'RECONCILED', '[]', 't'), "
          "('sha256:bb', '2025-01-03', 'INTENT', '[]', 't')");
    }
    const Rows before = RawDb(p).rows("SELECT * FROM intent_log ORDER BY seq");
    auto s = Store::open(p);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(version_of(p), "6");
    EXPECT_EQ(RawDb(p).rows("SELECT * FROM intent_log ORDER BY seq"), before);
    // The index is partial: it holds INTENT rows only, so RECONCILED rows with their empty date
    // stay out of it.
    EXPECT_EQ(RawDb(p).scalar("SELECT sql FROM sqlite_schema WHERE name = 'idx_intent_effective'"),
              "CREATE INDEX idx_intent_effective ON intent_log (effective_from) WHERE event = "
              "'INTENT'");
    // sha256:aa has a RECONCILED row after its INTENT, sha256:bb has none yet.
    EXPECT_EQ(s->unreconciled_hashes().value(), std::vector<std::string>{"sha256:bb"});
    // The date comes from the INTENT row of sha256:aa, since its RECONCILED row carries an empty
    // one.
    EXPECT_EQ(s->last_reconciled_effective_from().value(), day(2025, 1, 2));

    // The older program's own writes, after the index is there.
    RawDb(p).exec(
        "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
        "committed_at) VALUES ('sha256:bb', '', 'RECONCILED', '[]', 't')");
    // The Store opened before the raw insert answers here, so it must see what another connection
    // has committed since.
    EXPECT_TRUE(s->unreconciled_hashes().value().empty());
    EXPECT_EQ(s->last_reconciled_effective_from().value(), day(2025, 1, 3));
    // integrity_check also compares indexes with their tables, so it would report a row that the
    // index missed.
    EXPECT_EQ(RawDb(p).scalar("PRAGMA integrity_check"), "ok");
  }
}

TEST(StoreMigration, NewerSchemaIsRefusedAndTheFileLeftByteForByte) {
  TempDir dir;
  const auto p = dir / "v7.db";
  ASSERT_TRUE(Store::open(p).has_value());
  // 7 is one above the supported 6. The extra table stands for a change that this program does not
  // know and must keep.
  RawDb(p).exec("UPDATE schema_meta SET version = 7; CREATE TABLE from_the_future (x);");
  const std::string before = file_bytes(p);

  auto r = Store::open(p);
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get_if<StoreError::SchemaTooNew>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->found, 7);
  EXPECT_EQ(e->supported, 6);
  EXPECT_EQ(r.error().text(),
            "스키마 버전 7이 지원 범위(6)보다 높음 — 다운그레이드/재생성 금지, 기동 중단 (D1)");
  EXPECT_EQ(file_bytes(p), before);
  // A leftover rollback journal would mean that a write had been started on the refused file.
  EXPECT_FALSE(std::filesystem::exists(dir / "v7.db-journal"));
}

// With no migrations the highest supported version is 0: a new file gets only schema_meta, and a
// file at version 1 already counts as too new.
TEST(StoreMigration, EmptyListSupportsVersionZero) {
  TempDir dir;
  ASSERT_TRUE(Store::open_with_migrations(dir / "e.db", {}).has_value());
  EXPECT_EQ(RawDb(dir / "e.db").tables(), std::vector<std::string>{"schema_meta"});
  EXPECT_EQ(version_of(dir / "e.db"), std::nullopt);

  make_file_at(dir / "v1.db", 1);
  const std::string before = file_bytes(dir / "v1.db");
  auto r = Store::open_with_migrations(dir / "v1.db", {});
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get_if<StoreError::SchemaTooNew>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->found, 1);
  EXPECT_EQ(e->supported, 0);
  EXPECT_EQ(file_bytes(dir / "v1.db"), before);
}

TEST(StoreMigration, StepWhoseTableExistsFailsAndIsRolledBack) {
  TempDir dir;
  const auto p = dir / "v2.db";
  make_file_at(p, 2);
  // Step 3 creates a table of this name, so the upgrade from 2 fails at its first step.
  RawDb(p).exec("CREATE TABLE intent_abort (x);");

  auto r = Store::open(p);
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get_if<StoreError::MigrationFailed>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->version, 3);
  EXPECT_NE(e->error.find("already exists"), std::string::npos) << e->error;
  EXPECT_EQ(r.error().text(),
            "마이그레이션 v3 실패 — 롤백 후 기동 중단 (데이터 보존): " + e->error);
  EXPECT_EQ(version_of(p), "2");
  // This table belongs to step 4; its absence shows that no later step runs after a failed one.
  EXPECT_EQ(RawDb(p).scalar("SELECT COUNT(*) FROM sqlite_schema WHERE name = "
                            "'strategy_chain_anchor'"),
            "0");
}

TEST(StoreMigration, TablesWithoutVersionRowCountAsVersionZero) {
  TempDir dir;
  const auto p = dir / "norow.db";
  make_file_at(p, 4);
  // The tables of version 4 stay while the version row goes, so the next open starts again at step
  // 1 and meets tables that already exist. The mismatch is reported as a failure of step 1, not
  // repaired.
  RawDb(p).exec("DELETE FROM schema_meta;");
  auto r = Store::open(p);
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get_if<StoreError::MigrationFailed>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->version, 1);
  EXPECT_EQ(version_of(p), std::nullopt);
}

// A step that fails half-way keeps nothing of itself: neither the tables its batch created before
// the failure, nor its version row; the steps before it stay committed.
TEST(StoreMigration, FailingStepIsRolledBackWhole) {
  TempDir dir;
  // The first CREATE succeeds and the second fails on the same name, so the batch stops with one
  // table made.
  const Migration failing_batch[] = {
      builtin_migrations()[0],
      {"CREATE TABLE half (x); CREATE TABLE half (y);", 2},
  };
  auto r = Store::open_with_migrations(dir / "a.db", failing_batch);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<StoreError::MigrationFailed>());
  EXPECT_EQ(version_of(dir / "a.db"), "1");
  // A count of 0 shows that the first CREATE was undone too, although it had succeeded.
  EXPECT_EQ(RawDb(dir / "a.db").scalar("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'half'"),
            "0");

  // The batch succeeds but recording its version fails (a trigger refuses the write): that is a
  // SQLite error, and the batch's table goes with the rollback.
  const Migration failing_record[] = {
      builtin_migrations()[0],
      {"CREATE TABLE half (x); CREATE TEMP TRIGGER refuse BEFORE INSERT ON schema_meta "
       "BEGIN SELECT RAISE(ABORT, 'version write refused'); END;",
       2},
  };
  // The batch creates the trigger on the connection that then records version 2, so that insert is
  // what fails, after the batch itself went through.
  auto s = Store::open_with_migrations(dir / "b.db", failing_record);
  ASSERT_FALSE(s.has_value());
  // The kind of error differs from the case above: MigrationFailed is for a failing batch, Sqlite
  // for a failure to record its version.
  const auto* e = s.error().get_if<StoreError::Sqlite>();
  ASSERT_NE(e, nullptr) << s.error().text();
  EXPECT_EQ(s.error().text(), "SQLite 오류: version write refused");
  EXPECT_EQ(version_of(dir / "b.db"), "1");
  EXPECT_EQ(RawDb(dir / "b.db").scalar("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'half'"),
            "0");
}

TEST(StoreMigration, FileThatIsNoDatabaseFailsAndIsNotModified) {
  TempDir dir;
  // A valid database whose first page (its schema) is overwritten after the header.
  const auto good = dir / "good.db";
  ASSERT_TRUE(Store::open(good).has_value());
  std::string damaged = file_bytes(good);
  // Starts at 100 to keep the 100-byte SQLite header intact, so the file still looks like a
  // database until its schema is read. The second bound guards against a file shorter than 4096
  // bytes.
  for (size_t i = 100; i < 4096 && i < damaged.size(); ++i) damaged[i] = '\x5A';

  std::string random(8192, '\0');
  // A fixed formula, so each run tests the same bytes: the first is 13, the second (7919 + 13) %
  // 251 = 151.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);

  // In the header-only case the length 16 keeps the NUL that ends SQLite's magic text; with the 84
  // filler bytes the file is exactly one header of 100 bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"text", "이것은 데이터베이스가 아닙니다 'quoted' ; DROP TABLE x;\n"},
      {"random", random},
      {"header-only", std::string("SQLite format 3\0", 16) + std::string(84, '\x01')},
      {"damaged-schema", damaged},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto p = dir / (std::string(name) + ".db");
    write_bytes(p, bytes);
    auto r = Store::open(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<StoreError::Sqlite>()) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("SQLite 오류: ")) << r.error().text();
    // The refused file must keep its content, since it may be a user's file of another kind.
    EXPECT_EQ(file_bytes(p), bytes);
    EXPECT_FALSE(std::filesystem::exists(p.string() + "-journal"));
  }
}

TEST(StoreMigration, UnusablePathsFailAsSqliteErrors) {
  TempDir dir;
  // The length 11 keeps the NUL inside the name; without it the string would end at "bad", a
  // usable file name. The other two paths are a directory and a file whose parent directory does
  // not exist.
  for (const std::filesystem::path& p : {std::filesystem::path(std::string("bad\0name.db", 11)),
                                         dir.path(), dir / "missing-dir" / "x.db"}) {
    auto r = Store::open(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_TRUE(r.error().is<StoreError::Sqlite>()) << r.error().text();
  }
}

}  // namespace
}  // namespace morvik::core::store
