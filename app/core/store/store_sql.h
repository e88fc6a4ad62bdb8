#pragma once
// Helpers shared by the store's source files: running a write as one transaction and reading
// typed columns and stored dates as store errors.

#include <sqlite3.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/store/sqlite_connection.h"
#include "app/core/store/sqlite_statement.h"
#include "app/core/store/sqlite_transaction.h"
#include "app/core/store/store_error.h"
#include "base/time.h"

namespace morvik::core::store::detail {

// Runs `body` (returning std::expected<T, StoreError>) inside one transaction and commits it when
// the body succeeds. Any failure, of the body or of the COMMIT, rolls the transaction back before
// the error is returned, so no transaction is ever left open.
template <class Body>
auto write_transaction(Connection& conn, Transaction::Mode mode, Body&& body) -> decltype(body()) {
  auto txn = Transaction::begin(conn, mode);
  if (!txn) return std::unexpected(StoreError(txn.error()));
  auto result = std::forward<Body>(body)();
  if (!result) return result;  // the transaction's destructor rolls back
  if (auto c = txn->commit(); !c) return std::unexpected(StoreError(c.error()));
  return result;
}

inline std::expected<Statement, StoreError> prepare(Connection& conn, std::string_view sql) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(StoreError(st.error()));
  return std::move(*st);
}

// Binds text parameters 1, 2, ... in order.
template <class... Texts>
std::expected<void, StoreError> bind_texts(Statement& st, const Texts&... texts) {
  int index = 0;
  std::expected<void, SqliteFailure> r;
  ((r.has_value() ? (void)(r = st.bind(++index, std::string_view(texts))) : (void)0), ...);
  (void)index;
  if (!r) return std::unexpected(StoreError(r.error()));
  return {};
}

inline std::expected<bool, StoreError> step(Statement& st) {
  auto r = st.step();
  if (!r) return std::unexpected(StoreError(r.error()));
  return *r;
}

inline std::expected<void, StoreError> run(Statement& st) {
  auto r = st.run();
  if (!r) return std::unexpected(StoreError(r.error()));
  return {};
}

inline std::expected<std::string, StoreError> text_column(const Statement& st, int column) {
  auto v = st.column_text(column);
  if (!v) return std::unexpected(StoreError(st.column_type_failure(column)));
  return std::move(*v);
}

inline std::expected<int64_t, StoreError> int_column(const Statement& st, int column) {
  auto v = st.column_int64(column);
  if (!v) return std::unexpected(StoreError(st.column_type_failure(column)));
  return *v;
}

// A stored "YYYY-MM-DD" date; any other text is a damaged record.
inline std::expected<Date, StoreError> stored_date(const std::string& text) {
  const std::optional<Date> date = parse_date(text);
  if (!date) return std::unexpected(StoreError(StoreError::Corrupt{"날짜 형식 오류: " + text}));
  return *date;
}

// A query with text parameters stepped to its first row: the statement standing on that row, or
// nullopt when the query yields none.
template <class... Texts>
std::expected<std::optional<Statement>, StoreError> first_row(Connection& conn,
                                                              std::string_view sql,
                                                              const Texts&... params) {
  auto st = prepare(conn, sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = bind_texts(*st, params...); !b) return std::unexpected(b.error());
  auto row = step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Statement>();
  return std::optional<Statement>(std::move(*st));
}

// The text of column 0 of the first row of a query with text parameters; nullopt for no row.
template <class... Texts>
std::expected<std::optional<std::string>, StoreError> query_optional_text(Connection& conn,
                                                                          std::string_view sql,
                                                                          const Texts&... params) {
  auto row = first_row(conn, sql, params...);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  auto text = text_column(**row, 0);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The integer of column 0 of the first row of a query with text parameters; nullopt for no row.
template <class... Texts>
std::expected<std::optional<int64_t>, StoreError> query_optional_int(Connection& conn,
                                                                     std::string_view sql,
                                                                     const Texts&... params) {
  auto row = first_row(conn, sql, params...);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<int64_t>();
  auto value = int_column(**row, 0);
  if (!value) return std::unexpected(value.error());
  return std::optional<int64_t>(*value);
}

// The integer of column 0 of the single row of a query with text parameters.
template <class... Texts>
std::expected<int64_t, StoreError> query_int(Connection& conn, std::string_view sql,
                                             const Texts&... params) {
  auto row = first_row(conn, sql, params...);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError(SqliteFailure{SQLITE_DONE, kNoRowsText}));
  return int_column(**row, 0);
}

}  // namespace morvik::core::store::detail
