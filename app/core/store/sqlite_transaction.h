#pragma once
// A transaction on one connection that cannot be left open.

#include <expected>

#include "app/core/store/sqlite_connection.h"

namespace morvik::core::store {

// One transaction. It begins with "BEGIN DEFERRED" (locks taken as statements need them) or
// "BEGIN IMMEDIATE" (the write lock taken at once, waiting out the busy timeout, for a write that
// must first read what it decides on). Dropped without a successful commit, it is rolled back; a
// failed rollback is ignored, since SQLite has then already ended the transaction.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };

  static std::expected<Transaction, SqliteFailure> begin(Connection& conn, Mode mode);

  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // Commits. A failed COMMIT rolls the transaction back before the failure is returned.
  std::expected<void, SqliteFailure> commit();
  // Rolls back now (idempotent).
  void rollback() noexcept;

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace morvik::core::store
