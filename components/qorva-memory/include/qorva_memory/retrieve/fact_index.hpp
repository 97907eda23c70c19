#pragma once
// The vector index of current facts, so that a fact search reads a few compact rows instead of
// every fact's 1,536-byte embedding. The store's embeddings are sparse (a fact's text lands on a
// handful of the 384 components), so each current fact is kept as its non-zero components in
// chunks of 256 facts per tier (`fact_vector_chunks`), and a search scores every entry from
// those. Scores are bit for bit those of the dot product over the whole vectors, in the same
// order (ties by row order), so the index answers exactly what a scan of the table would.
//
//     index_fact(conn, rowid, MemoryTier::Project, vector);       // inside the insert's transaction
//     auto hits = indexed_fact_search(*tier_db, query_vector, MemoryTier::Project, 5);
//     if (!hits) ...;                       // a database error
//     if (!*hits) ...;                      // the index could not serve: scan the table instead
//
// The index tables are made by the first fact written, or by the first search of a store that
// holds facts. `fact_vector_state.indexed_to` is the highest fact rowid the index has taken in;
// a search first takes in the facts above it (written by a program that kept no index), in one
// immediate transaction. A fact the index holds but that is no longer current (superseded by a
// program that kept no index) is passed over when the search reads its row, and dropped from
// the index then.

#include <qorva_memory/db/tier_db.hpp>
#include <qorva_memory/memory.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct sqlite3;

namespace qorva_memory {

/// Adds the fact at `rowid` of `tier` with its embedding. Runs on the caller's connection, inside
/// its transaction. Errors: `Db`.
[[nodiscard]] MemoryResult<void> index_fact(sqlite3* conn, std::int64_t rowid, MemoryTier tier,
                                            std::span<const float> vector);

/// Drops the fact at `rowid` of `tier` (superseded). Errors: `Db`.
[[nodiscard]] MemoryResult<void> unindex_fact(sqlite3* conn, std::int64_t rowid, MemoryTier tier);

/// The tier's current facts by dot product with `vector`, highest first (ties by row order), at
/// most max(limit, 1); nothing (not an error) when the index cannot be brought up to date, for
/// the caller to scan instead. Errors: `Db`.
[[nodiscard]] MemoryResult<std::optional<std::vector<SearchHit>>>
indexed_fact_search(const db::TierDb& tier_db, std::span<const float> vector, MemoryTier tier,
                    std::size_t limit);

} // namespace qorva_memory
