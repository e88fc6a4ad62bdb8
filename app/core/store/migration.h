#pragma once
// The schema steps of the store's database.

#include <cstdint>
#include <span>

namespace morvik::core::store {

// One schema step: SQL statements executed as one batch, and the schema version they produce.
struct Migration {
  const char* sql;
  int64_t version;
};

// The built-in steps, versions 1 to 5 in this order.
std::span<const Migration> builtin_migrations();

// The largest version in the list (0 for an empty list).
int64_t supported_version(std::span<const Migration> migrations);

}  // namespace morvik::core::store
