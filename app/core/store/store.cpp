#include "app/core/store/store.h"

#include "app/core/store/intent_queries.h"
#include "app/core/store/sqlite_connection.h"
#include "app/core/store/store_sql.h"

namespace morvik::core::store {
namespace {

using detail::prepare;

constexpr const char* kCreateSchemaMeta =
    "CREATE TABLE IF NOT EXISTS schema_meta (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "version INTEGER NOT NULL);";

// The recorded schema version; a database without the row is at version 0.
std::expected<int64_t, StoreError> read_version(Connection& conn) {
  auto row = detail::first_row(conn, "SELECT version FROM schema_meta WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return detail::int_column(**row, 0);
}

std::expected<void, StoreError> write_version(Connection& conn, int64_t version) {
  auto st = prepare(conn, "INSERT OR REPLACE INTO schema_meta (id, version) VALUES (1, ?1)");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, version); !b) return std::unexpected(StoreError(b.error()));
  return detail::run(*st);
}

// Applies one migration in a transaction of its own, unless the recorded version (read again
// under the write lock, since another connection may have migrated the file meanwhile) already
// includes it. Returns the version the file is at afterwards.
std::expected<int64_t, StoreError> apply(Connection& conn, const Migration& m, int64_t supported) {
  auto txn = Transaction::begin(conn, Transaction::Mode::Immediate);
  if (!txn) return std::unexpected(StoreError(txn.error()));
  auto current = read_version(conn);
  if (!current) return std::unexpected(current.error());
  if (*current > supported) {
    return std::unexpected(StoreError(StoreError::SchemaTooNew{*current, supported}));
  }
  if (*current >= m.version) return *current;  // nothing written; the transaction rolls back
  if (auto r = conn.execute_batch(m.sql); !r) {
    return std::unexpected(StoreError(StoreError::MigrationFailed{m.version, r.error().message}));
  }
  if (auto r = write_version(conn, m.version); !r) return std::unexpected(r.error());
  if (auto r = txn->commit(); !r) return std::unexpected(StoreError(r.error()));
  return m.version;
}

// The lookup index of the intent log, which belongs to no schema version: a file of any program
// that has an intent log gets it when this store opens it (a no-op once it is there). An older
// program opens and writes the file as before, and SQLite keeps the index up to date for it.
std::expected<void, StoreError> ensure_lookup_index(Connection& conn) {
  auto has_log = detail::query_int(
      conn, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'intent_log'");
  if (!has_log) return std::unexpected(has_log.error());
  if (*has_log == 0) return {};
  if (auto r = conn.execute_batch(detail::kCreateIntentEffectiveIndex); !r)
    return std::unexpected(StoreError(r.error()));
  return {};
}

}  // namespace

Store::Store(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

std::expected<Store, StoreError> Store::open(const std::filesystem::path& path) {
  return open_with_migrations(path, builtin_migrations());
}

std::expected<Store, StoreError> Store::open_with_migrations(
    const std::filesystem::path& path, std::span<const Migration> migrations) {
  auto conn = Connection::open(path);
  if (!conn) return std::unexpected(StoreError(conn.error()));
  Connection& c = **conn;
  if (auto r = c.execute_batch(kCreateSchemaMeta); !r)
    return std::unexpected(StoreError(r.error()));
  const int64_t supported = supported_version(migrations);
  auto current = read_version(c);
  if (!current) return std::unexpected(current.error());
  if (*current > supported) {
    return std::unexpected(StoreError(StoreError::SchemaTooNew{*current, supported}));
  }
  int64_t version = *current;
  for (const Migration& m : migrations) {
    if (m.version <= version) continue;
    auto applied = apply(c, m, supported);
    if (!applied) return std::unexpected(applied.error());
    version = *applied;
  }
  if (auto r = ensure_lookup_index(c); !r) return std::unexpected(r.error());
  auto journal = detail::query_int(
      c, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'run_order'");
  if (!journal) return std::unexpected(journal.error());
  Store store(std::move(*conn));
  store.journal_ = *journal > 0;
  auto mark = store.read_settled_mark();
  if (!mark) return std::unexpected(mark.error());
  store.settled_below_ = store.stored_settled_below_ = *mark;
  return store;
}

uint64_t Store::sqlite_vm_steps() const { return conn_->vm_steps(); }

}  // namespace morvik::core::store
