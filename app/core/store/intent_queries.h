#pragma once
// The SQL of the intent log's queries, in one place so that tests can ask SQLite how it runs
// them. Each one reaches its rows through an index (a seq range, an artifact hash, the abort of
// one seq, or the INTENT rows by effective date), never by reading the whole log, so their cost
// grows with the logarithm of the number of runs.

namespace morvik::core::store::detail {

// The index that orders the INTENT rows by effective date (and seq, which every index holds). It
// covers the INTENT rows only, so that SQLite never takes it for a lookup of RECONCILED rows.
// It is not part of any schema version: the store creates it whenever it opens a file that has an
// intent log, and SQLite keeps it up to date for every program that writes the file.
inline constexpr const char* kIntentEffectiveIndex = "idx_intent_effective";
inline constexpr const char* kCreateIntentEffectiveIndex =
    "CREATE INDEX IF NOT EXISTS idx_intent_effective ON intent_log (effective_from) "
    "WHERE event = 'INTENT'";

// Where the search for unreconciled intents starts: a seq below which every INTENT row is aborted
// or reconciled. Rows of the log and of the aborts are never changed or deleted, so a mark stays
// true whoever writes the file afterwards (an older program included); it only ever moves up. It
// is kept in the file's header, in SQLite's user version, which no schema version uses (the
// schema's own version is in schema_meta), so the tables stay those of the schema: a file whose
// user version is 0 (every file before the mark, and one an older program wrote) reads the whole
// log once and gets it written. A value past the end of the log is no mark of this store's and is
// ignored.
inline constexpr const char* kReadSettledMark = "PRAGMA user_version";
inline constexpr const char* kWriteSettledMark = "PRAGMA user_version = {}";

// An open INTENT row of `intent_log i`: an INTENT whose seq has no abort row (looked up through
// the unique index on intent_abort.intent_seq).
#define MORVIK_OPEN_INTENT                       \
  "i.event = 'INTENT' AND NOT EXISTS (SELECT 1 " \
  "FROM intent_abort a WHERE a.intent_seq = i.seq)"
// Its hash is reconciled: at least one RECONCILED row carries it (found through idx_intent_hash).
#define MORVIK_RECONCILED                                                       \
  "EXISTS (SELECT 1 FROM intent_log r WHERE r.artifact_hash = i.artifact_hash " \
  "AND r.event = 'RECONCILED')"

// Every INTENT row of a hash, aborted or not (through idx_intent_hash).
inline constexpr const char* kCountIntentRows =
    "SELECT COUNT(*) FROM intent_log i WHERE i.artifact_hash = ?1 AND i.event = 'INTENT'";
inline constexpr const char* kCountOpenIntents =
    "SELECT COUNT(*) FROM intent_log i WHERE i.artifact_hash = ?1 AND " MORVIK_OPEN_INTENT;
// The latest open INTENT of a hash that is not reconciled: the only kind of row an abort names.
inline constexpr const char* kLatestUnreconciledIntentSeq =
    "SELECT i.seq FROM intent_log i WHERE i.artifact_hash = ?1 AND " MORVIK_OPEN_INTENT
    " AND NOT " MORVIK_RECONCILED " ORDER BY i.seq DESC LIMIT 1";
inline constexpr const char* kLatestOpenIntentTargets =
    "SELECT i.targets_json FROM intent_log i WHERE i.artifact_hash = ?1 AND " MORVIK_OPEN_INTENT
    " ORDER BY i.seq DESC LIMIT 1";
// The highest seq of the log (0 for an empty one).
inline constexpr const char* kLastSeq = "SELECT COALESCE(MAX(seq), 0) FROM intent_log";
// The unreconciled intents from seq ?1 on, oldest first: every INTENT row below ?1 is known to be
// aborted or reconciled (see Store::settled_below_).
inline constexpr const char* kUnreconciledFrom =
    "SELECT i.seq, i.artifact_hash FROM intent_log i WHERE i.seq >= ?1 AND " MORVIK_OPEN_INTENT
    " AND NOT " MORVIK_RECONCILED " ORDER BY i.seq";
inline constexpr const char* kOldestUnreconciledFrom =
    "SELECT i.seq, i.artifact_hash FROM intent_log i WHERE i.seq >= ?1 AND " MORVIK_OPEN_INTENT
    " AND NOT " MORVIK_RECONCILED " ORDER BY i.seq LIMIT 1";
inline constexpr const char* kLastReconciledTargets =
    "SELECT i.targets_json FROM intent_log i WHERE " MORVIK_OPEN_INTENT " AND " MORVIK_RECONCILED
    " ORDER BY i.seq DESC LIMIT 1";
// The list of the latest RECONCILED row written after the last reconciled intent: the symbols that
// run was to sell off and left held. A RECONCILED row written before that INTENT (of an earlier
// run of the same hash) says nothing of it.
inline constexpr const char* kLastReconciledLeftToSell =
    "SELECT r.targets_json FROM intent_log r, (SELECT i.seq, i.artifact_hash FROM intent_log i "
    "WHERE " MORVIK_OPEN_INTENT " AND " MORVIK_RECONCILED
    " ORDER BY i.seq DESC LIMIT 1) l WHERE r.artifact_hash = l.artifact_hash AND "
    "r.event = 'RECONCILED' AND r.seq > l.seq ORDER BY r.seq DESC LIMIT 1";
// The quantities the RECONCILED row that list is in keeps, by symbol.
inline constexpr const char* kLastReconciledLeftQuantities =
    "SELECT q.symbol, q.quantity FROM reconciled_left q WHERE q.reconciled_seq = (SELECT r.seq "
    "FROM intent_log r, (SELECT i.seq, i.artifact_hash FROM intent_log i WHERE " MORVIK_OPEN_INTENT
    " AND " MORVIK_RECONCILED
    " ORDER BY i.seq DESC LIMIT 1) l WHERE r.artifact_hash = l.artifact_hash AND r.event = "
    "'RECONCILED' AND r.seq > l.seq ORDER BY r.seq DESC LIMIT 1)";
// The seq of the last reconciled intent.
inline constexpr const char* kLastReconciledIntentSeq =
    "SELECT i.seq FROM intent_log i WHERE " MORVIK_OPEN_INTENT " AND " MORVIK_RECONCILED
    " ORDER BY i.seq DESC LIMIT 1";
// Walks the INTENT rows from the latest effective date (and highest seq) down through
// idx_intent_effective and stops at the first open, reconciled one.
inline constexpr const char* kLastReconciledEffectiveFrom =
    "SELECT i.effective_from FROM intent_log i WHERE " MORVIK_OPEN_INTENT " AND " MORVIK_RECONCILED
    " ORDER BY i.effective_from DESC, i.seq DESC LIMIT 1";

#undef MORVIK_OPEN_INTENT
#undef MORVIK_RECONCILED

}  // namespace morvik::core::store::detail
