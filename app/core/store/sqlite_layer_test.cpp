// The RAII layer under the store: URI file names, connection settings, the statement cache and
// transactions that cannot be left open.

#include <gtest/gtest.h>

#include <span>

#include "app/core/store/sqlite_connection.h"
#include "app/core/store/sqlite_statement.h"
#include "app/core/store/sqlite_transaction.h"
#include "app/core/store/testing/store_fixtures.h"

namespace morvik::core::store {
namespace {

using test::RawDb;
using test::TempDir;

std::string pragma(Connection& c, const std::string& name) {
  auto st = c.prepare_cached("PRAGMA " + name);
  EXPECT_TRUE(st.has_value());
  auto row = st->step();
  EXPECT_TRUE(row.has_value() && *row);
  if (auto i = st->column_int64(0)) return std::to_string(*i);
  return st->column_text(0).value_or("<none>");
}

// A fresh connection on a file of its own in a temporary directory.
class SqliteConnection : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    conn_ = std::move(*opened);
  }

  TempDir dir_;
  const std::filesystem::path path_ = dir_ / "t.db";
  std::unique_ptr<Connection> conn_;
};
using SqliteTransaction = SqliteConnection;

// Windows paths carry a drive and may be written with "\\"; both platforms' tables hold Hangul and
// the characters a URI would read as its own.
constexpr bool kWindowsPaths = std::filesystem::path::preferred_separator == '\\';

TEST(SqliteFileUri, PercentEncodesEverythingThatCouldChangeWhatIsOpened) {
  struct Case {
    const char8_t* path;
    const char* uri;
  };
  const Case posix[] = {
      {u8"/tmp/morvik.db", "file:///tmp/morvik.db"},
      {u8"/tmp/a b.db", "file:///tmp/a%20b.db"},
      {u8"/tmp/x.db?mode=ro&vfs=unix", "file:///tmp/x.db%3Fmode%3Dro%26vfs%3Dunix"},
      {u8"/tmp/x#frag%41.db", "file:///tmp/x%23frag%2541.db"},
      {u8"/tmp/계좌.db", "file:///tmp/%EA%B3%84%EC%A2%8C.db"},
  };
  const Case windows[] = {
      {u8"C:/tmp/morvik.db", "file:///C:/tmp/morvik.db"},
      {u8"C:\\tmp\\a b.db", "file:///C:/tmp/a%20b.db"},
      {u8"D:\\x.db?mode=ro&vfs=win32", "file:///D:/x.db%3Fmode%3Dro%26vfs%3Dwin32"},
      {u8"C:\\tmp\\x#frag%41.db", "file:///C:/tmp/x%23frag%2541.db"},
      {u8"C:\\사용자\\계좌.db", "file:///C:/%EC%82%AC%EC%9A%A9%EC%9E%90/%EA%B3%84%EC%A2%8C.db"},
  };
  for (const auto& c :
       kWindowsPaths ? std::span<const Case>(windows) : std::span<const Case>(posix)) {
    const std::filesystem::path path(c.path);
    EXPECT_EQ(sqlite_file_uri(path), std::optional<std::string>(c.uri)) << c.uri;
  }
  // A NUL never reaches the system, which would read the path only up to it.
  const std::u8string with_nul =
      kWindowsPaths ? std::u8string(u8"C:\\a\0b.db", 9) : std::u8string(u8"/tmp/a\0b.db", 11);
  EXPECT_EQ(sqlite_file_uri(std::filesystem::path(with_nul)), std::nullopt);
  EXPECT_EQ(sqlite_file_uri(""), std::nullopt);
}

TEST(SqliteFileUri, NameWithQueryAndEscapeCharactersOpensExactlyThatFile) {
  TempDir dir;
  // "?" cannot be part of a file name on Windows.
  const auto path = dir.path() / (kWindowsPaths ? u8"x.db#mode=memory&cache=shared%20#y"
                                                : u8"x.db?mode=memory&cache=shared%20#y");
  {
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE t (x INTEGER);").has_value());
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(RawDb(path).tables(), std::vector<std::string>{"t"});
}

TEST_F(SqliteConnection, SettingsMakeEveryCommitDurableAndWaitForLocks) {
  Connection& c = *conn_;
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (x INTEGER);").has_value());
  // Rollback journal with FULL synchronous: the journal and the database are synced before a
  // commit returns.
  EXPECT_EQ(pragma(c, "synchronous"), "2");  // FULL
  EXPECT_EQ(pragma(c, "journal_mode"), "delete");
  EXPECT_EQ(pragma(c, "foreign_keys"), "1");
  EXPECT_EQ(pragma(c, "busy_timeout"), "5000");
}

TEST_F(SqliteConnection, StatementCacheKeepsSixteenMostRecentlyUsed) {
  Connection& c = *conn_;
  for (int i = 0; i < 20; ++i) {
    auto st = c.prepare_cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(st.has_value());
  }
  EXPECT_EQ(c.cached_statements(), Connection::kStatementCacheCapacity);
  {
    // A cached statement is lent out (leaving the cache) and comes back reset, its bindings
    // cleared.
    auto st = c.prepare_cached("SELECT ?1");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind(1, int64_t{7}).has_value());
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->column_int64(0), 7);
  }
  auto again = c.prepare_cached("SELECT ?1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(c.cached_statements(), Connection::kStatementCacheCapacity - 1);
  ASSERT_TRUE(again->step().value());
  EXPECT_TRUE(again->column_is_null(0));

  // Text is bound with its length: embedded NULs and the empty text survive.
  auto text = c.prepare_cached("SELECT ?1, ?2");
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->bind(1, std::string_view("a\0b", 3)).has_value());
  ASSERT_TRUE(text->bind(2, std::string_view()).has_value());
  ASSERT_TRUE(text->step().value());
  EXPECT_EQ(text->column_text(0), std::string("a\0b", 3));
  EXPECT_EQ(text->column_text(1), std::string());
}

TEST_F(SqliteConnection, RefusesMoreThanOneStatementPerPreparedStatement) {
  EXPECT_FALSE(conn_->prepare_cached("SELECT 1; DROP TABLE x").has_value());
  EXPECT_TRUE(conn_->prepare_cached("SELECT 1;  \n").has_value());
}

TEST_F(SqliteTransaction, DroppedOrFailedTransactionsLeaveNothingBehind) {
  Connection& c = *conn_;
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (x INTEGER NOT NULL);").has_value());
  {
    auto txn = Transaction::begin(c, Transaction::Mode::Deferred);
    ASSERT_TRUE(txn.has_value());
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (1);").has_value());
    EXPECT_TRUE(c.in_transaction());
  }
  EXPECT_FALSE(c.in_transaction());
  {
    auto txn = Transaction::begin(c, Transaction::Mode::Immediate);
    ASSERT_TRUE(txn.has_value());
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (2);").has_value());
    EXPECT_FALSE(c.execute_batch("INSERT INTO t VALUES (NULL);").has_value());
  }
  EXPECT_FALSE(c.in_transaction());
  {
    auto txn = Transaction::begin(c, Transaction::Mode::Deferred);
    ASSERT_TRUE(txn.has_value());
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES (3);").has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  EXPECT_EQ(RawDb(path_).rows("SELECT x FROM t"), (std::vector<std::vector<std::string>>{{"3"}}));
}

}  // namespace
}  // namespace morvik::core::store
