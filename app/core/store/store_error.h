#pragma once
// The error of every store operation and its display texts.

#include <cstdint>
#include <string>
#include <variant>

#include "app/core/store/sqlite_connection.h"

namespace morvik::core::store {

// What went wrong in the store. The run engine shows text() after its own prefix "저장소: ".
class StoreError {
 public:
  // A SQLite call failed; the text is SQLite's message ("Query returned no rows" where a query
  // that must yield a row yields none).
  struct Sqlite {
    SqliteFailure failure;
  };
  // The file's schema is newer than this program supports (D1): nothing was changed.
  struct SchemaTooNew {
    int64_t found = 0;
    int64_t supported = 0;
  };
  // A migration's statements failed and its transaction was rolled back.
  struct MigrationFailed {
    int64_t version = 0;
    std::string error;
  };
  // The hash already has an open INTENT row (D4, S5).
  struct DuplicateIntent {
    std::string artifact_hash;
  };
  // A stored record is not what the store writes, or an input that must not be empty is.
  struct Corrupt {
    std::string detail;
  };
  // The run history of a file cannot be attributed to the account it is opened for.
  struct AccountUnresolved {};
  // A target list could not be written as, or read from, its JSON text.
  struct IntentJson {
    std::string error;
  };
  // A new INTENT was refused because the store holds an unconfirmed run (this one, the oldest):
  // no orders while a run is unconfirmed, whichever process recorded it.
  struct UnreconciledIntent {
    std::string artifact_hash;
  };

  using Variant = std::variant<Sqlite, SchemaTooNew, MigrationFailed, DuplicateIntent, Corrupt,
                               AccountUnresolved, IntentJson, UnreconciledIntent>;

  StoreError(Variant v) : v_(std::move(v)) {}                // NOLINT(google-explicit-constructor)
  StoreError(SqliteFailure f) : v_(Sqlite{std::move(f)}) {}  // NOLINT(google-explicit-constructor)

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }

  // The display text, exactly as the user sees it.
  std::string text() const;

 private:
  Variant v_;
};

// The failure text of a query that had to yield a row and yielded none.
inline constexpr const char* kNoRowsText = "Query returned no rows";

}  // namespace morvik::core::store
