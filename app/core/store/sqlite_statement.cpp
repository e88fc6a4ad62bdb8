/*
 * Runs one borrowed statement: parameters are bound, step() moves from row to row, and the column
 * readers look at the current row. Bind before the first step, since SQLite refuses new bindings
 * on a running statement and only the destructor resets it. The readers check the storage class
 * first, so SQLite never converts a value silently.
 */
#include "app/core/store/sqlite_statement.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace morvik::core::store {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), sql_(std::move(other.sql_)), stmt_(other.stmt_) {
  // The emptied source then skips its destructor's work, so the statement goes back to the cache
  // once.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Reset ends any unfinished run and the locks it holds. Its result is ignored because it only
  // repeats the last step's error.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  conn_->give_back(std::move(sql_), stmt_);
}

std::expected<void, SqliteFailure> Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    return std::unexpected(conn_->last_failure());
  }
  return {};
}

std::expected<void, SqliteFailure> Statement::bind(int index, std::string_view text) {
  // A null pointer would bind NULL; the empty text must stay the empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away after this
  // call.
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(conn_->last_failure());
  }
  return {};
}

std::expected<bool, SqliteFailure> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(conn_->last_failure());
}

std::expected<void, SqliteFailure> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::optional<int64_t> Statement::column_int64(int column) const {
  // Without this check, SQLite would turn the text '7' into 7 and NULL into 0.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after the text call, so the size counts the bytes of the UTF-8 form just fetched.
  const int size = sqlite3_column_bytes(stmt_, column);
  return data != nullptr ? std::string(data, static_cast<size_t>(size)) : std::string();
}

SqliteFailure Statement::column_type_failure(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return SqliteFailure{SQLITE_MISMATCH,
                       fmt::format("Invalid column type {} at index: {}, name: {}",
                                   storage_class_name(sqlite3_column_type(stmt_, column)), column,
                                   name != nullptr ? name : "")};
}

}  // namespace morvik::core::store
