#pragma once
// The thin RAII layer over SQLite's C API that the store is built on: one connection with the
// store's settings and its cache of prepared statements.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace morvik::core::store {

// A failed SQLite call: the extended result code and SQLite's own message.
struct SqliteFailure {
  int code = 0;
  std::string message;
};

class Statement;

// The "file:" URI that names `path` for sqlite3_open_v2. Every byte outside the unreserved set
// (letters, digits, "-._~") and the "/" separator is percent-encoded, so no part of a path can be
// read as a URI query ("?mode=ro"), fragment or escape. nullopt when the path holds a NUL.
std::optional<std::string> sqlite_file_uri(const std::filesystem::path& path);

// One open SQLite connection. It is opened read-write (created when missing) from a URI file
// name, without a per-connection mutex (one thread at a time uses it), with extended result
// codes, a busy timeout of 5,000 ms, "PRAGMA foreign_keys = ON;" and synchronous FULL, so a
// commit is on disk before it returns. Prepared statements are kept in a cache of 16 entries,
// most recently used first; the least recently used one is finalized when the cache is full.
class Connection {
 public:
  static constexpr size_t kStatementCacheCapacity = 16;
  static constexpr int kBusyTimeoutMs = 5000;

  static std::expected<std::unique_ptr<Connection>, SqliteFailure> open(
      const std::filesystem::path& path);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Executes one or more statements as one batch (transaction control, pragmas, migrations).
  std::expected<void, SqliteFailure> execute_batch(const char* sql);

  // A statement for `sql` from the cache, prepared when it is not there. It goes back to the
  // cache, reset and with its bindings cleared, when the returned handle is dropped. Handles must
  // be dropped before the connection.
  std::expected<Statement, SqliteFailure> prepare_cached(std::string_view sql);

  // True while a transaction is open on this connection.
  bool in_transaction() const;
  size_t cached_statements() const { return cache_.size(); }
  // The failure SQLite reports for the last call on this connection.
  SqliteFailure last_failure() const;
  // The virtual-machine steps SQLite has run for the statements of this connection that went
  // back to the cache so far: how much of the file its queries read, for the benchmarks and the
  // tests of how far a lookup reaches.
  uint64_t vm_steps() const { return vm_steps_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(std::string sql, sqlite3_stmt* stmt);

  sqlite3* db_;
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
  uint64_t vm_steps_ = 0;
};

}  // namespace morvik::core::store
