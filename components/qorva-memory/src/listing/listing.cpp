/*
 * Reads the episodes of one session or the facts of one tier out of a tier database as plain line
 * structs. Both functions take the database lock, prepare a query, bind its single filter and
 * collect the rows oldest first. A failed prepare or read ends the call with a database error and
 * drops the lines gathered so far, while a filter that matches nothing gives an empty vector.
 */
#include <qorva_memory/listing/listing.hpp>

#include <qorva_memory/db/sqlite.hpp>

namespace qorva_memory {

MemoryResult<std::vector<EpisodeLine>> episodes_of_session(const db::TierDb& tier_db,
                                                           std::string_view session_id) {
    // Declared before the statement, so the statement is destroyed first, while the lock is still
    // held.
    auto lock = tier_db.lock();
    auto stmt = db::Statement::prepare(
        lock.get(), "SELECT id, tier, ts, episode_type, summary, status FROM episodes WHERE "
                    "session_id = ?1 ORDER BY ts ASC, rowid ASC");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_text(1, session_id);
    std::vector<EpisodeLine> lines;
    auto read = stmt->for_each_row([&](const db::Statement& row) {
        lines.push_back({row.column_text(0), row.column_text(1), row.column_int64(2),
                         row.column_text(3), row.column_text(4), row.column_text(5)});
    });
    if (!read) return std::unexpected(MemoryError::db(read.error()));
    return lines;
}

MemoryResult<std::vector<FactLine>> facts_of_tier(const db::TierDb& tier_db, MemoryTier tier) {
    auto lock = tier_db.lock();
    auto stmt = db::Statement::prepare(
        lock.get(), "SELECT id, ts, subject, predicate, object, confidence, superseded_by IS NULL "
                    "FROM facts WHERE tier = ?1 ORDER BY ts ASC, rowid ASC");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_text(1, tier_name(tier));
    std::vector<FactLine> lines;
    auto read = stmt->for_each_row([&](const db::Statement& row) {
        // Columns are read by position and must follow the SELECT list. Column 6 is 1 when
        // superseded_by is NULL, so the last field is true for a fact that nothing has superseded.
        lines.push_back({row.column_text(0), row.column_int64(1), row.column_text(2),
                         row.column_text(3), row.column_text(4), row.column_double(5),
                         row.column_int64(6) != 0});
    });
    if (!read) return std::unexpected(MemoryError::db(read.error()));
    return lines;
}

} // namespace qorva_memory
