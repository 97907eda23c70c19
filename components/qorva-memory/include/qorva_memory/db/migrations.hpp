#pragma once
// The one schema of every tier database, in four numbered versions, and the routine that brings
// a connection up to date before it is used. Databases of earlier runs are upgraded in place and
// never downgraded; a database at a later version than this program knows is used as it is.
//
//     if (auto done = qorva_memory::db::migrate_memory_db(conn); !done) return done.error();
//
//   1  bookkeeping, episodes with their full-text table and triggers, facts, procedures, the
//      user model, working spill-over, the change-log table, the legacy import marker
//   2  evolved prompts
//   3  the vec0 table `vec_episodes`
//   4  the vector-table registry with its row (384, 'vec_episodes')

#include <cstdint>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/memory.hpp>

namespace qorva_memory::db {

/// The newest version this program writes.
inline constexpr std::uint32_t latest_schema_version = 4;

/// Sets WAL and foreign keys, then applies every step above the current version, all in one
/// exclusive transaction under the connection's busy handler; the version is read again once the
/// transaction holds the database, so a run that waited for another's migration applies nothing.
/// Errors: `Db` for the pragmas, the version read, BEGIN and COMMIT; `Migration` with the step's
/// version for its script or version row (the whole transaction rolled back).
[[nodiscard]] MemoryResult<void> migrate_memory_db(sqlite3* conn);

/// The highest row of `schema_version`; 0 for no row or no table. Errors: `Db`.
[[nodiscard]] MemoryResult<std::uint32_t> current_schema_version(sqlite3* conn);

} // namespace qorva_memory::db
