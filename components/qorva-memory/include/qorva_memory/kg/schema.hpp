#pragma once
// The knowledge graph's tables and its two environment switches. The graph lives in the session
// tier database; its tables are made by the bootstrap and by every session rebind, not by the
// migrations.
//
//     if (qorva_memory::kg_enabled()) {
//         auto lock = db.lock();
//         if (qorva_memory::ensure_kg_schema(lock.get())) (void)qorva_memory::ensure_kg_staleness_table(lock.get());
//     }
//
// The operations take a connection whose lock the caller holds.

#include <qorva_base/env.hpp>
#include <qorva_memory/memory.hpp>
#include <string_view>

struct sqlite3;

namespace qorva_memory {

/// False only when `QUORVEL_KG`, valid UTF-8 and fully lower-cased, is exactly "off".
[[nodiscard]] bool kg_enabled(const qorva_base::Environment& env = qorva_base::process_environment());
/// The same rule over `QUORVEL_STALENESS`.
[[nodiscard]] bool
staleness_enabled(const qorva_base::Environment& env = qorva_base::process_environment());

/// The staleness table statement, run verbatim.
inline constexpr std::string_view kg_staleness_table_sql =
    "CREATE TABLE IF NOT EXISTS kg_node_staleness (\n"
    "            node_id INTEGER PRIMARY KEY,\n"
    "            marked_at INTEGER NOT NULL,\n"
    "            propagated_to_neighbors_at INTEGER,\n"
    "            FOREIGN KEY(node_id) REFERENCES kg_nodes(id)\n"
    "        )";

/// `kg_nodes`, `kg_edges` and their two indexes, as one batch. Errors: `Db`.
[[nodiscard]] MemoryResult<void> ensure_kg_schema(sqlite3* conn);
/// `kg_node_staleness`; meant to run only after `ensure_kg_schema` succeeded. Errors: `Db`.
[[nodiscard]] MemoryResult<void> ensure_kg_staleness_table(sqlite3* conn);

} // namespace qorva_memory
