/*
 * Creates the graph and staleness tables and reads the environment switches for both features; the
 * ensure functions do not consult the switches, so that is left to the caller.
 */
#include <qorva_memory/kg/schema.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_memory/db/sqlite.hpp>

namespace qorva_memory {

namespace {

// The unique key on (name, kind) and the primary key on (src, dst, kind) are the ON CONFLICT
// targets of the upserts in graph.cpp, which fail without them. An existing table is left as it
// is, even if its columns differ.
constexpr std::string_view kg_schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS kg_nodes (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    UNIQUE(name, kind)
);
CREATE TABLE IF NOT EXISTS kg_edges (
    src INTEGER NOT NULL,
    dst INTEGER NOT NULL,
    kind TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 1.0,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (src, dst, kind),
    FOREIGN KEY(src) REFERENCES kg_nodes(id),
    FOREIGN KEY(dst) REFERENCES kg_nodes(id)
);
CREATE INDEX IF NOT EXISTS idx_kg_edges_src ON kg_edges(src);
CREATE INDEX IF NOT EXISTS idx_kg_edges_dst ON kg_edges(dst);
)sql";

// Features are on by default: only `off`, in any letter case, disables one, so `0` or `false`
// leaves it on.
bool switch_on(const qorva_base::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || !qorva_base::is_valid_utf8(*value)) return true;
    return qorva_base::to_lowercase(*value) != "off";
}

} // namespace

bool kg_enabled(const qorva_base::Environment& env) {
    return switch_on(env, "QUORVEL_KG");
}

bool staleness_enabled(const qorva_base::Environment& env) {
    return switch_on(env, "QUORVEL_STALENESS");
}

MemoryResult<void> ensure_kg_schema(sqlite3* conn) {
    if (auto done = db::exec(conn, kg_schema_sql); !done)
        return std::unexpected(MemoryError::db(done.error()));
    return {};
}

MemoryResult<void> ensure_kg_staleness_table(sqlite3* conn) {
    if (auto done = db::exec(conn, kg_staleness_table_sql); !done)
        return std::unexpected(MemoryError::db(done.error()));
    return {};
}

} // namespace qorva_memory
