/*
 * Opens a SQLite file through an escaped URI, applies the connection settings and lends out
 * prepared statements. A statement leaves the cache list while a handle holds it, and the handle's
 * destructor returns it through give_back(), which also adds up its step count and evicts old
 * entries. Failures are read from the connection handle straight after the failing call, before
 * another call can replace them.
 */
#include "app/core/store/sqlite_connection.h"

#include <sqlite3.h>

#include <system_error>

#include "app/core/store/sqlite_statement.h"

namespace morvik::core::store {
namespace {

// Tests explicit ASCII ranges, so the locale has no say and the bytes of a multi-byte UTF-8
// character are escaped. ":" stays literal for the drive in "C:/".
bool uri_literal(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
}

}  // namespace

std::optional<std::string> sqlite_file_uri(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  // The NUL check comes before anything hands the path to the system: Windows reads a native path
  // only up to its first NUL, so absolute() there would quietly make "a\0b.db" into "a".
  if (path.native().find(std::filesystem::path::value_type{}) !=
      std::filesystem::path::string_type::npos)
    return std::nullopt;
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  const std::u8string text = full.generic_u8string();
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An absolute POSIX path already starts with "/", which makes the authority empty; a Windows
  // path ("C:/...") gets the third slash of "file:///C:/...".
  std::string uri = text.starts_with(u8"/") ? "file://" : "file:///";
  for (char8_t ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return std::nullopt;
    if (uri_literal(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // High half first, then low half: a space, 0x20, gives "%20".
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri;
}

std::expected<std::unique_ptr<Connection>, SqliteFailure> Connection::open(
    const std::filesystem::path& path) {
  const std::optional<std::string> uri = sqlite_file_uri(path);
  if (!uri) {
    return std::unexpected(SqliteFailure{
        SQLITE_CANTOPEN, "unable to open database file: the path is empty or holds a NUL"});
  }
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(uri->c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. SQLite usually hands
    // back a handle even when opening fails, and that handle must be closed too.
    SqliteFailure failure{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (db != nullptr) failure.code = sqlite3_extended_errcode(db);
    sqlite3_close(db);
    return std::unexpected(std::move(failure));
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // SQLite does not store this setting or the next in the file, so each open sets them. On
  // failure, conn closes the database as it goes out of scope.
  if (auto r = conn->execute_batch("PRAGMA foreign_keys = ON;"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = conn->execute_batch("PRAGMA synchronous = FULL;"); !r) {
    return std::unexpected(r.error());
  }
  return conn;
}

Connection::~Connection() {
  // Cached statements are finalized first, since sqlite3_close_v2 puts off the real close while
  // any remain.
  for (auto& entry : cache_) sqlite3_finalize(entry.second);
  cache_.clear();
  sqlite3_close_v2(db_);
}

std::expected<void, SqliteFailure> Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  SqliteFailure failure{sqlite3_extended_errcode(db_),
                        message != nullptr ? message : sqlite3_errmsg(db_)};
  sqlite3_free(message);
  return std::unexpected(std::move(failure));
}

std::expected<Statement, SqliteFailure> Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      // Taking the entry out keeps two handles from sharing one statement. A second request for
      // the same text meanwhile prepares another, and both may later sit in the cache.
      Statement found(this, std::move(it->first), it->second);
      cache_.erase(it);
      return found;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_failure());
  if (stmt == nullptr) return std::unexpected(SqliteFailure{SQLITE_MISUSE, "empty statement"});
  // SQLite compiles only the first statement and points tail at the rest. After "SELECT 1;  \n"
  // only white space is left, which passes; any other character, even a trailing comment, is
  // refused.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r') {
      sqlite3_finalize(stmt);
      return std::unexpected(
          SqliteFailure{SQLITE_MISUSE, "multiple statements given to one prepared statement"});
    }
  }
  return Statement(this, std::string(sql), stmt);
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
  // The last argument, 1, zeroes the statement's counter after reading, so a reused statement adds
  // only the steps of its latest loan.
  vm_steps_ += static_cast<uint64_t>(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1));
  cache_.emplace_front(std::move(sql), stmt);
  while (cache_.size() > kStatementCacheCapacity) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

SqliteFailure Connection::last_failure() const {
  return SqliteFailure{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

}  // namespace morvik::core::store
