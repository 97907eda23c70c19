/*
 * Brings a memory database up to the newest schema by running numbered SQL scripts in ascending
 * order and recording each one in the schema_version table. The public migrate_memory_db repeats
 * migrate_once while another connection's lock gets in the way. migrate_once reads the version,
 * takes the exclusive lock, reads the version again and applies the steps that are still to do.
 * All of them share one transaction, so a failure in a later step also undoes the earlier ones,
 * and the next attempt starts from the version found on disk.
 */
#include <qorva_memory/db/migrations.hpp>

#include <qorva_memory/db/tier_db.hpp>

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <qorva_memory/db/vec_extension.hpp>

#include <fmt/format.h>

#include <string_view>

namespace qorva_memory::db {

namespace {

// The three episodes triggers keep episodes_fts in step with its table. Being an external-content
// index, it removes an entry only when given the old column values, hence the 'delete' rows that
// carry old.summary and old.atomic_facts. An update of any column, even decay_score alone,
// rewrites the entry. facts_fts has no trigger and, with content='', keeps no text to read back,
// so whoever writes a fact must index it as well.
constexpr std::string_view schema_v1 = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL PRIMARY KEY
);
INSERT OR IGNORE INTO schema_version (version) VALUES (1);

-- P2 episodic
CREATE TABLE IF NOT EXISTS episodes (
    id TEXT PRIMARY KEY,
    tier TEXT NOT NULL,
    ts INTEGER NOT NULL,
    episode_type TEXT NOT NULL,
    summary TEXT NOT NULL,
    atomic_facts TEXT NOT NULL DEFAULT '[]',
    source TEXT NOT NULL,
    source_product TEXT NOT NULL,
    session_id TEXT,
    project_root TEXT,
    decay_score REAL NOT NULL DEFAULT 1.0,
    status TEXT NOT NULL DEFAULT 'active',
    embedding BLOB
);
CREATE INDEX IF NOT EXISTS idx_episodes_tier_ts ON episodes(tier, ts);
CREATE INDEX IF NOT EXISTS idx_episodes_status ON episodes(status);
CREATE INDEX IF NOT EXISTS idx_episodes_session ON episodes(session_id);
CREATE VIRTUAL TABLE IF NOT EXISTS episodes_fts USING fts5(
    summary, atomic_facts, content='episodes', content_rowid='rowid'
);
CREATE TRIGGER IF NOT EXISTS episodes_ai AFTER INSERT ON episodes BEGIN
    INSERT INTO episodes_fts (rowid, summary, atomic_facts)
    VALUES (new.rowid, new.summary, new.atomic_facts);
END;
CREATE TRIGGER IF NOT EXISTS episodes_ad AFTER DELETE ON episodes BEGIN
    INSERT INTO episodes_fts (episodes_fts, rowid, summary, atomic_facts)
    VALUES ('delete', old.rowid, old.summary, old.atomic_facts);
END;
CREATE TRIGGER IF NOT EXISTS episodes_au AFTER UPDATE ON episodes BEGIN
    INSERT INTO episodes_fts (episodes_fts, rowid, summary, atomic_facts)
    VALUES ('delete', old.rowid, old.summary, old.atomic_facts);
    INSERT INTO episodes_fts (rowid, summary, atomic_facts)
    VALUES (new.rowid, new.summary, new.atomic_facts);
END;

-- P3 semantic
CREATE TABLE IF NOT EXISTS facts (
    id TEXT PRIMARY KEY,
    tier TEXT NOT NULL,
    ts INTEGER NOT NULL,
    subject TEXT NOT NULL,
    predicate TEXT NOT NULL,
    object TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 1.0,
    source_episode TEXT,
    superseded_by TEXT,
    embedding BLOB
);
CREATE INDEX IF NOT EXISTS idx_facts_subject_predicate ON facts(subject, predicate);
CREATE INDEX IF NOT EXISTS idx_facts_object ON facts(object);
CREATE INDEX IF NOT EXISTS idx_facts_supersede ON facts(superseded_by);
CREATE VIRTUAL TABLE IF NOT EXISTS facts_fts USING fts5(triple, content='');

-- P4 procedural
CREATE TABLE IF NOT EXISTS procedures (
    id TEXT PRIMARY KEY,
    tier TEXT NOT NULL,
    ts INTEGER NOT NULL,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    artifact TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'staged',
    created_by TEXT NOT NULL DEFAULT 'main-agent',
    thompson_alpha REAL NOT NULL DEFAULT 1.0,
    thompson_beta REAL NOT NULL DEFAULT 1.0,
    use_count INTEGER NOT NULL DEFAULT 0,
    success_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_procedures_name_tier ON procedures(name, tier);
CREATE INDEX IF NOT EXISTS idx_procedures_status ON procedures(status);

-- P5 core (global tier only)
CREATE TABLE IF NOT EXISTS user_model (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    ts INTEGER NOT NULL
);

-- P1 working spill-over
CREATE TABLE IF NOT EXISTS p1_working (
    rowid INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    kind TEXT NOT NULL,
    payload BLOB NOT NULL
);

-- change records (the change-log files carry them; kept for outside readers)
CREATE TABLE IF NOT EXISTS cdc_log (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    tier TEXT NOT NULL,
    partition TEXT NOT NULL,
    op TEXT NOT NULL,
    target_id TEXT,
    source_product TEXT,
    payload_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cdc_tier_seq ON cdc_log(tier, seq);

-- one row per imported legacy YAML memory directory
CREATE TABLE IF NOT EXISTS legacy_import_marker (
    yaml_dir TEXT PRIMARY KEY,
    imported_at INTEGER NOT NULL,
    episode_count INTEGER NOT NULL
);
)sql";

// The unique key includes id, so several prompts of one skill may share a generation. The first
// index serves reads that want the latest generation and then the best score; the second serves
// the best score under one scorer.
constexpr std::string_view schema_v2 = R"sql(
CREATE TABLE IF NOT EXISTS evolved_prompts (
    id TEXT PRIMARY KEY,
    skill_name TEXT NOT NULL,
    parent_id TEXT,
    prompt_body TEXT NOT NULL,
    score REAL NOT NULL,
    scorer TEXT NOT NULL,
    generation INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    metadata TEXT,
    UNIQUE (skill_name, generation, id)
);
CREATE INDEX IF NOT EXISTS idx_evolved_prompts_skill_gen
    ON evolved_prompts(skill_name, generation DESC, score DESC);
CREATE INDEX IF NOT EXISTS idx_evolved_prompts_skill_scorer_score
    ON evolved_prompts(skill_name, scorer, score DESC);
)sql";

// Needs the vec0 module of the sqlite-vec extension: without it this statement fails, and with it
// the whole migration. The vector width is fixed when the table is created, so vectors of another
// length need another table.
constexpr std::string_view schema_v3 = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS vec_episodes USING vec0(embedding float[384]);
)sql";

// Maps a vector width to the table that holds vectors of that width, one table per width. The
// seeded row registers the table step 3 created, so its width and name must match that script.
constexpr std::string_view schema_v4 = R"sql(
CREATE TABLE IF NOT EXISTS vec_episodes_registry (
    dim INTEGER PRIMARY KEY,
    table_name TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
INSERT OR IGNORE INTO vec_episodes_registry (dim, table_name) VALUES (384, 'vec_episodes');
)sql";

// One schema change: the version the database has once `script` has run.
struct Step {
    std::uint32_t version;
    std::string_view script;
};

// Must stay in ascending order, since the steps run as listed. A new step also needs
// latest_schema_version raised, because migrate_once returns early for a database that has already
// reached that number.
constexpr Step steps[] = {
    {1, schema_v1},
    {2, schema_v2},
    {3, schema_v3},
    {4, schema_v4},
};

// OR IGNORE lets the row be there already without an error.
std::string version_row(std::uint32_t version) {
    return fmt::format("INSERT OR IGNORE INTO schema_version (version) VALUES ({})", version);
}

/// The vector step's error, with why the extension is missing when it is.
DbError explain_vector_failure(DbError error) {
    const auto& vec = ensure_sqlite_vec();
    // The reason goes in brackets after SQLite's own message, which by itself would only say that
    // the module is unknown.
    if (!vec.loaded) error.message += fmt::format(" ({})", vec.error);
    return error;
}

// Runs one step and then records its version. It opens no transaction of its own: the caller's
// keeps the script and its version row together, so a version is never recorded for a half-run
// script.
MemoryResult<void> apply(sqlite3* conn, const Step& step) {
    auto done = exec(conn, step.script);
    // The script of step 1 creates schema_version and inserts its own row; the later scripts leave
    // that to this line.
    if (done && step.version != 1) done = exec(conn, version_row(step.version));
    if (!done) {
        DbError error = step.version == 3 ? explain_vector_failure(done.error()) : done.error();
        return std::unexpected(MemoryError::migration(step.version, std::move(error)));
    }
    return {};
}

} // namespace

// The highest version recorded, or 0 for a database with no schema_version table, an empty one, or
// a number that is not positive. With 0, every step is run.
MemoryResult<std::uint32_t> current_schema_version(sqlite3* conn) {
    auto stmt =
        Statement::prepare(conn, "SELECT version FROM schema_version ORDER BY version DESC LIMIT 1");
    if (!stmt) {
        if (stmt.error().message.find("no such table") != std::string::npos) return 0U;
        return std::unexpected(MemoryError::db(stmt.error()));
    }
    // The missing table is looked for here too, because SQLite compiles a statement again inside
    // the step when the schema has changed since it was prepared.
    auto row = stmt->step();
    if (!row) {
        if (row.error().message.find("no such table") != std::string::npos) return 0U;
        return std::unexpected(MemoryError::db(row.error()));
    }
    if (!*row) return 0U;
    const std::int64_t version = stmt->column_int64(0);
    if (version <= 0) return 0U;
    // Capped rather than cast: 4294967296 would wrap to 0 and make a database from a later program
    // look new.
    if (version > static_cast<std::int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<std::uint32_t>(version);
}

namespace {

MemoryResult<void> migrate_once(sqlite3* conn) {
    if (auto wal = exec(conn, "PRAGMA journal_mode = WAL"); !wal)
        return std::unexpected(MemoryError::db(wal.error()));
    if (auto keys = exec(conn, "PRAGMA foreign_keys = ON"); !keys)
        return std::unexpected(MemoryError::db(keys.error()));
    auto current = current_schema_version(conn);
    if (!current) return std::unexpected(current.error());
    // The usual exit, taken without the exclusive lock. A database with a higher version than this
    // program knows is accepted as it is.
    if (*current >= latest_schema_version) return {};
    // Every step in one exclusive transaction: runs that open a new database at the same time
    // wait here (the connection's busy handler) for the one that migrates, then find the schema
    // current. A deferred transaction would fail at once with "database is locked" when its
    // read turned into a write after another run's commit.
    if (auto begun = exec(conn, "BEGIN EXCLUSIVE"); !begun)
        return std::unexpected(MemoryError::db(begun.error()));
    // Only for failures after BEGIN has succeeded. The rollback's own result is dropped so that
    // the caller sees the error that caused it.
    auto fail = [&](MemoryError error) -> MemoryResult<void> {
        (void)exec(conn, "ROLLBACK");
        return std::unexpected(std::move(error));
    };
    // The version read before the lock may be out of date, as another run may have migrated while
    // this one waited. If it now says 2, only steps 3 and 4 run.
    current = current_schema_version(conn);
    if (!current) return fail(current.error());
    for (const Step& step : steps) {
        if (step.version <= *current) continue;
        if (auto done = apply(conn, step); !done) return fail(done.error());
    }
    // A commit that fails as busy leaves the transaction open; rolling it back lets the next
    // attempt begin a new one.
    if (auto committed = exec(conn, "COMMIT"); !committed)
        return fail(MemoryError::db(committed.error()));
    return {};
}

// Compares the low byte, which holds the primary code, so extended codes count as well:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. An error without a database cause
// is not busy.
bool is_busy(const MemoryError& error) {
    const auto& db = error.db_error();
    return db && ((db->code & 0xff) == SQLITE_BUSY || (db->code & 0xff) == SQLITE_LOCKED);
}

} // namespace

MemoryResult<void> migrate_memory_db(sqlite3* conn) {
    // Some lock steps of a database that other runs are creating at the same moment (the switch
    // to WAL, a read turning into the exclusive migration) answer "database is locked" at once
    // instead of calling the busy handler, since waiting there could deadlock: the whole step is
    // tried again, within the same time the busy handler allows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (int attempt = 0;; ++attempt) {
        auto done = migrate_once(conn);
        // The deadline is checked after an attempt, so at least one is made, and the error
        // returned is that of the last one. Errors other than a lock return at once.
        if (done || !is_busy(done.error()) || std::chrono::steady_clock::now() >= deadline) return done;
        // The first ten pauses are 2 ms each, about 20 ms in all, for locks that clear quickly;
        // after that it tries every 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 2 : 20));
    }
}

} // namespace qorva_memory::db
