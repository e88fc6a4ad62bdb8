/*
 * Ties BEGIN to a COMMIT or ROLLBACK through conn_, which is null once the transaction is
 * finished, so the destructor's rollback() then does nothing.
 */
#include "app/core/store/sqlite_transaction.h"

namespace morvik::core::store {

std::expected<Transaction, SqliteFailure> Transaction::begin(Connection& conn, Mode mode) {
  auto r = conn.execute_batch(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(&conn);
}

std::expected<void, SqliteFailure> Transaction::commit() {
  auto r = conn_->execute_batch("COMMIT");
  if (!r) {
    rollback();
    return std::unexpected(r.error());
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  if (conn_ == nullptr) return;
  // SQLite ends the transaction itself on some errors, and ROLLBACK would then fail.
  if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace morvik::core::store
