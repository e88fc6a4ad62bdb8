#include "app/core/store/migration.h"

#include <algorithm>

namespace morvik::core::store {
namespace {

// Plain CREATE statements: a step whose table already exists fails instead of being skipped.
constexpr Migration kBuiltin[] = {
    {R"sql(
CREATE TABLE chain_anchor (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  artifact_hash TEXT NOT NULL
);
CREATE TABLE rebalance_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  last_rebalance_date TEXT
);
CREATE TABLE intent_log (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  artifact_hash TEXT NOT NULL,
  effective_from TEXT NOT NULL,
  event TEXT NOT NULL CHECK (event IN ('INTENT', 'RECONCILED')),
  targets_json TEXT NOT NULL,
  committed_at TEXT NOT NULL
);
CREATE INDEX idx_intent_hash ON intent_log (artifact_hash);
)sql",
     1},
    {R"sql(
CREATE TABLE account_masked (
  account_id TEXT PRIMARY KEY,
  broker TEXT NOT NULL,
  masked_label TEXT NOT NULL,
  keyring_ref TEXT NOT NULL
);
)sql",
     2},
    {R"sql(
CREATE TABLE intent_abort (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  intent_seq INTEGER NOT NULL UNIQUE,
  artifact_hash TEXT NOT NULL,
  reason TEXT NOT NULL,
  aborted_at TEXT NOT NULL
);
)sql",
     3},
    {R"sql(
CREATE TABLE strategy_chain_anchor (
  strategy_id TEXT PRIMARY KEY,
  artifact_hash TEXT NOT NULL
);
)sql",
     4},
    // The journal of each run's orders: a row for every INTENT written with it (a run without
    // one was written by a program that kept no journal), and one for every order the run sends,
    // written before the order goes out and completed once its fill is known.
    {R"sql(
CREATE TABLE run_journal (
  intent_seq INTEGER PRIMARY KEY,
  awaited_sales TEXT,
  awaited_buys TEXT
);
CREATE TABLE run_order (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  intent_seq INTEGER NOT NULL,
  cl_ord_id TEXT NOT NULL UNIQUE,
  symbol TEXT NOT NULL,
  inst_id TEXT NOT NULL,
  side TEXT NOT NULL CHECK (side IN ('buy', 'sell')),
  asked TEXT NOT NULL,
  ord_id TEXT,
  filled TEXT,
  sent_at TEXT NOT NULL,
  ended_at TEXT
);
CREATE INDEX idx_run_order_intent ON run_order (intent_seq);
)sql",
     5},
    // Of a bought order, the fee the exchange took in the bought coin: what the run holds of the
    // coin is what it filled less that fee. NULL where the fee is not known (an order recorded
    // before the fee was kept). And of a confirmed run, how much of each symbol it left to sell
    // (its RECONCILED row's list names the symbols): the next runs sell no more than that of it.
    {R"sql(
ALTER TABLE run_order ADD COLUMN coin_fee TEXT;
CREATE TABLE reconciled_left (
  reconciled_seq INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  quantity TEXT NOT NULL,
  PRIMARY KEY (reconciled_seq, symbol)
);
)sql",
     6},
};

}  // namespace

std::span<const Migration> builtin_migrations() { return kBuiltin; }

int64_t supported_version(std::span<const Migration> migrations) {
  int64_t v = 0;
  for (const Migration& m : migrations) v = std::max(v, m.version);
  return v;
}

}  // namespace morvik::core::store
