#pragma once
// A prepared statement borrowed from a connection's statement cache.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/store/sqlite_connection.h"

namespace morvik::core::store {

// A prepared statement on loan from its connection's cache: values are bound as parameters
// (never spliced into the SQL text), rows are stepped through, and the statement is reset and
// handed back to the cache when the handle is dropped.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  std::expected<void, SqliteFailure> bind(int index, int64_t value);
  std::expected<void, SqliteFailure> bind(int index, std::string_view text);

  // Steps once: true when a row is ready, false when the statement has finished.
  std::expected<bool, SqliteFailure> step();
  // Steps to the end (statements that yield no row).
  std::expected<void, SqliteFailure> run();

  // Columns of the current row, numbered from 0.
  bool column_is_null(int column) const;
  // The integer of an INTEGER column; nullopt for any other storage class.
  std::optional<int64_t> column_int64(int column) const;
  // The exact bytes of a TEXT column (embedded NULs kept); nullopt for NULL, BLOB and numbers
  // that were not stored as text.
  std::optional<std::string> column_text(int column) const;
  // The failure for a column whose value is not of the expected kind.
  SqliteFailure column_type_failure(int column) const;

 private:
  friend class Connection;
  Statement(Connection* conn, std::string sql, sqlite3_stmt* stmt)
      : conn_(conn), sql_(std::move(sql)), stmt_(stmt) {}

  Connection* conn_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

}  // namespace morvik::core::store
