#pragma once
// The knowledge graph's operations: named nodes, typed weighted directed edges, staleness marks
// that say a neighbour changed, breadth-first neighbourhoods and one-pass transitive inference.
// Every operation runs on a connection whose lock the caller holds for the whole call.
//
//     auto lock = session_db->lock();
//     auto a = qorva_memory::upsert_kg_node(lock.get(), "Alice", "entity");
//     auto b = qorva_memory::upsert_kg_node(lock.get(), "pilot", "entity");
//     (void)qorva_memory::upsert_kg_edge(lock.get(), *a, *b, "is", 0.7);

#include <cstdint>
#include <qorva_base/env.hpp>
#include <qorva_memory/memory.hpp>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace qorva_memory {

struct StalenessReport {
    std::vector<std::int64_t> newly_marked;
    std::vector<std::int64_t> already_stale;
    std::uint32_t max_depth = 0;

    friend bool operator==(const StalenessReport&, const StalenessReport&) = default;
};

struct TransitiveInferenceOutcome {
    std::uint64_t added = 0;
    std::uint64_t skipped = 0;

    friend bool operator==(const TransitiveInferenceOutcome&, const TransitiveInferenceOutcome&) = default;
};

/// Inserts the node or refreshes its `last_seen`; its id. With staleness on, marks its direct
/// neighbours stale (a failure there is only logged).
[[nodiscard]] MemoryResult<std::int64_t>
upsert_kg_node(sqlite3* conn, std::string_view name, std::string_view kind,
               const qorva_base::Environment& env = qorva_base::process_environment());
/// Inserts the edge or replaces its weight.
[[nodiscard]] MemoryResult<void> upsert_kg_edge(sqlite3* conn, std::int64_t src, std::int64_t dst,
                                                std::string_view kind, double weight);
/// Breadth-first over edges in both directions: (node, depth), the start first, at most `limit`.
[[nodiscard]] MemoryResult<std::vector<std::pair<std::int64_t, std::uint32_t>>>
kg_neighbors(sqlite3* conn, std::int64_t start, std::size_t limit, std::uint32_t max_depth);
/// Marks the neighbours within `max_depth` stale and stamps the node's own row.
[[nodiscard]] MemoryResult<StalenessReport>
propagate_staleness(sqlite3* conn, std::int64_t node, std::size_t limit, std::uint32_t max_depth);
[[nodiscard]] MemoryResult<bool> node_is_stale(sqlite3* conn, std::int64_t node);
/// Adds "inferred_transitive" edges a→c for base edges a→m→c whose product weight is at least
/// 0.3 and above every weight already known for (a, c).
[[nodiscard]] MemoryResult<TransitiveInferenceOutcome> infer_kg_transitive(sqlite3* conn);

} // namespace qorva_memory
