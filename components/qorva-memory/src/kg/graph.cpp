/*
 * Stores a graph of named nodes and weighted edges in SQLite, marks the neighbours of a touched
 * node as stale, and derives shortcut edges. A node upsert leads into propagate_staleness, which
 * takes its targets from the breadth-first search in kg_neighbors. infer_kg_transitive works apart
 * from that: it loads the edge table into memory and writes results through upsert_kg_edge. The
 * tables must exist beforehand. No function here opens a transaction, so after an error the
 * earlier writes stay unless the caller wraps the call in one.
 */
#include <qorva_memory/kg/graph.hpp>

#include <qorva_base/log.hpp>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/kg/schema.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace qorva_memory {

namespace {

constexpr std::string_view log_target = "qorva_memory::kg";

MemoryResult<void> run(sqlite3* conn, std::string_view sql, std::int64_t id) {
    auto stmt = db::Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_int64(1, id);
    if (auto done = stmt->run(); !done) return std::unexpected(MemoryError::db(done.error()));
    return {};
}

MemoryResult<std::vector<std::int64_t>> ids_of(sqlite3* conn, std::string_view sql, std::int64_t id) {
    auto stmt = db::Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_int64(1, id);
    std::vector<std::int64_t> out;
    auto read = stmt->for_each_row([&](const db::Statement& row) { out.push_back(row.column_int64(0)); });
    if (!read) return std::unexpected(MemoryError::db(read.error()));
    return out;
}

} // namespace

// Inserts the node or, when the name and kind exist, refreshes last_seen and keeps created_at. The
// returned id is the same for repeated calls with the same pair.
MemoryResult<std::int64_t> upsert_kg_node(sqlite3* conn, std::string_view name,
                                          std::string_view kind, const qorva_base::Environment& env) {
    {
        auto stmt = db::Statement::prepare(
            conn, "INSERT INTO kg_nodes (name, kind, created_at, last_seen)\n"
                  "VALUES (?1, ?2, strftime('%s','now'), strftime('%s','now'))\n"
                  "ON CONFLICT(name, kind) DO UPDATE SET last_seen = strftime('%s','now')");
        if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
        stmt->bind_text(1, name).bind_text(2, kind);
        if (auto done = stmt->run(); !done) return std::unexpected(MemoryError::db(done.error()));
    }
    // The id is read back by key because SQLite's last insert rowid is not updated when the
    // conflict branch runs.
    auto stmt = db::Statement::prepare(conn, "SELECT id FROM kg_nodes WHERE name = ?1 AND kind = ?2");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_text(1, name).bind_text(2, kind);
    auto row = stmt->step();
    if (!row) return std::unexpected(MemoryError::db(row.error()));
    if (!*row) return std::unexpected(MemoryError::db(DbError{100, "Query returned no rows"}));
    const std::int64_t id = stmt->column_int64(0);
    if (staleness_enabled(env)) {
        // The limit counts the node itself, so at most 99 direct neighbours are marked. The node
        // is already stored by now, so a failure is only logged and the id still returned.
        if (auto marked = propagate_staleness(conn, id, 100, 1); !marked) {
            QLOG_WARN(log_target, "staleness propagation failed after node upsert (non-fatal)",
                      {{"node_id", id}, {"error", marked.error().display()}});
        }
    }
    return id;
}

// An existing edge of the same kind gets the new weight, even a lower one, and keeps its
// created_at.
MemoryResult<void> upsert_kg_edge(sqlite3* conn, std::int64_t src, std::int64_t dst,
                                  std::string_view kind, double weight) {
    auto stmt = db::Statement::prepare(
        conn, "INSERT INTO kg_edges (src, dst, kind, weight, created_at)\n"
              "VALUES (?1, ?2, ?3, ?4, strftime('%s','now'))\n"
              "ON CONFLICT(src, dst, kind) DO UPDATE SET weight = excluded.weight");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_int64(1, src).bind_int64(2, dst).bind_text(3, kind).bind_double(4, weight);
    if (auto done = stmt->run(); !done) return std::unexpected(MemoryError::db(done.error()));
    return {};
}

// Breadth-first search that follows edges in both directions and returns the start first, at depth
// 0. With edges 1→2, 3→1 and 2→4, start 1 and max_depth 1 the result is (1,0), (2,1), (3,1); node
// 4 would need depth 2.
MemoryResult<std::vector<std::pair<std::int64_t, std::uint32_t>>>
kg_neighbors(sqlite3* conn, std::int64_t start, std::size_t limit, std::uint32_t max_depth) {
    std::vector<std::pair<std::int64_t, std::uint32_t>> result;
    if (limit == 0) return result;
    std::deque<std::pair<std::int64_t, std::uint32_t>> queue{{start, 0}};
    // Nodes are entered when queued, not when taken out, so one reached over several edges is
    // queued once, with its smallest depth.
    std::unordered_set<std::int64_t> visited{start};
    while (!queue.empty()) {
        const auto [node, depth] = queue.front();
        queue.pop_front();
        result.emplace_back(node, depth);
        if (result.size() >= limit) break;
        if (depth >= max_depth) continue;
        for (std::string_view sql : {std::string_view("SELECT dst FROM kg_edges WHERE src = ?1"),
                                     std::string_view("SELECT src FROM kg_edges WHERE dst = ?1")}) {
            auto ids = ids_of(conn, sql, node);
            if (!ids) return std::unexpected(ids.error());
            for (std::int64_t next : *ids) {
                if (visited.insert(next).second) queue.emplace_back(next, depth + 1);
            }
        }
    }
    return result;
}

MemoryResult<bool> node_is_stale(sqlite3* conn, std::int64_t node) {
    auto ids = ids_of(conn, "SELECT 1 FROM kg_node_staleness WHERE node_id = ?1", node);
    if (!ids) return std::unexpected(ids.error());
    return !ids->empty();
}

// Marks the nodes around `node`, not `node` itself. Neighbours that are already stale are reported
// but not rewritten, which preserves their timestamps.
MemoryResult<StalenessReport> propagate_staleness(sqlite3* conn, std::int64_t node,
                                                  std::size_t limit, std::uint32_t max_depth) {
    auto neighbours = kg_neighbors(conn, node, limit, max_depth);
    if (!neighbours) return std::unexpected(neighbours.error());
    StalenessReport report;
    for (const auto& [id, depth] : *neighbours) {
        report.max_depth = std::max(report.max_depth, depth);
        if (depth == 0 || id == node) continue;
        auto stale = node_is_stale(conn, id);
        if (!stale) return std::unexpected(stale.error());
        if (*stale) {
            report.already_stale.push_back(id);
            continue;
        }
        if (auto marked = run(conn,
                              "INSERT OR REPLACE INTO kg_node_staleness\n"
                              "(node_id, marked_at, propagated_to_neighbors_at)\n"
                              "VALUES (?1, CAST(strftime('%s','now') AS INTEGER), NULL)",
                              id);
            !marked)
            return std::unexpected(marked.error());
        report.newly_marked.push_back(id);
    }
    // Comes last so that the stamp is set only after each mark has succeeded. It changes nothing,
    // without an error, when `node` has no staleness row.
    if (auto stamped = run(conn,
                           "UPDATE kg_node_staleness\n"
                           "SET propagated_to_neighbors_at = CAST(strftime('%s','now') AS INTEGER)\n"
                           "WHERE node_id = ?1",
                           node);
        !stamped)
        return std::unexpected(stamped.error());
    return report;
}

MemoryResult<TransitiveInferenceOutcome> infer_kg_transitive(sqlite3* conn) {
    struct Row {
        std::int64_t src;
        std::int64_t dst;
        std::string kind;
        float weight;
    };
    std::vector<Row> rows;
    {
        auto stmt = db::Statement::prepare(conn, "SELECT src, dst, kind, weight FROM kg_edges");
        if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
        auto read = stmt->for_each_row([&](const db::Statement& row) {
            rows.push_back({row.column_int64(0), row.column_int64(1), row.column_text(2),
                            static_cast<float>(row.column_double(3))});
        });
        if (!read) return std::unexpected(MemoryError::db(read.error()));
    }
    // These lists point into `rows`, which must not grow or be reordered from here on.
    std::unordered_map<std::int64_t, std::vector<const Row*>> in_lists;
    std::unordered_map<std::int64_t, std::vector<const Row*>> out_lists;
    std::map<std::pair<std::int64_t, std::int64_t>, float> best;
    std::set<std::int64_t> middles;
    for (const Row& row : rows) {
        // Inferred edges count towards the best weight but are not used as steps. A second run on
        // unchanged data therefore adds nothing, and inferred edges are never chained.
        auto [it, inserted] = best.try_emplace({row.src, row.dst}, row.weight);
        if (!inserted) it->second = std::max(it->second, row.weight);
        if (row.kind == "inferred_transitive") continue;
        in_lists[row.dst].push_back(&row);
        out_lists[row.src].push_back(&row);
        middles.insert(row.dst);
    }
    TransitiveInferenceOutcome outcome;
    for (std::int64_t middle : middles) {
        const auto outs = out_lists.find(middle);
        if (outs == out_lists.end()) continue;
        // The base edges into the middle node, in read order.
        for (const Row* in : in_lists[middle]) {
            for (const Row* next : outs->second) {
                const std::int64_t a = in->src;
                const std::int64_t c = next->dst;
                const float w = in->weight * next->weight;
                if (a == c || w < 0.3F) {
                    ++outcome.skipped;
                    continue;
                }
                auto known = best.find({a, c});
                if (known != best.end() && known->second >= w) {
                    ++outcome.skipped;
                    continue;
                }
                if (auto written = upsert_kg_edge(conn, a, c, "inferred_transitive",
                                                  static_cast<double>(w));
                    !written)
                    return std::unexpected(written.error());
                // Later paths between the same ends must beat this weight. Paths of 0.4 and then
                // 0.6 both write and raise `added` by 2, though one edge results.
                best[{a, c}] = w;
                ++outcome.added;
            }
        }
    }
    return outcome;
}

} // namespace qorva_memory
