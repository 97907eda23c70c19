#include <qorva_memory/retrieve/fact_index.hpp>

#include <qorva_base/log.hpp>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/embed/hashed.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <bit>
#include <cstring>
#include <string>

namespace qorva_memory {

namespace {

static_assert(std::endian::native == std::endian::little, "entries are stored little-endian");

constexpr std::string_view log_target = "qorva_memory::retrieve";
constexpr int chunk_shift = 8; // 256 facts per chunk

constexpr std::string_view index_schema = R"sql(
CREATE TABLE IF NOT EXISTS fact_vector_chunks (
    tier TEXT NOT NULL,
    chunk INTEGER NOT NULL,
    entries BLOB NOT NULL,
    PRIMARY KEY (tier, chunk)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS fact_vector_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    indexed_to INTEGER NOT NULL
);
)sql";

// One entry: rowid (8 bytes), dimension (2), count n (2), then n × (component index (2), value
// (4)), the components in ascending order.
constexpr std::size_t entry_head = 12;
constexpr std::size_t component_bytes = 6;

template <class T> T load(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class T> void store(std::vector<std::uint8_t>& out, T value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

/// Calls `on_entry(rowid, begin, end)` for each entry of a chunk; stops at a torn tail.
template <class F> void each_entry(std::span<const std::uint8_t> chunk, F&& on_entry) {
    std::size_t at = 0;
    while (at + entry_head <= chunk.size()) {
        const auto count = load<std::uint16_t>(chunk.data() + at + 10);
        const std::size_t size = entry_head + count * component_bytes;
        if (at + size > chunk.size()) return;
        on_entry(load<std::int64_t>(chunk.data() + at), at, at + size);
        at += size;
    }
}

std::vector<std::uint8_t> encode_entry(std::int64_t rowid, std::span<const float> vector) {
    std::vector<std::uint8_t> out;
    std::vector<std::pair<std::uint16_t, float>> components;
    for (std::size_t i = 0; i < vector.size() && i <= 0xFFFF; ++i) {
        // Components that are +0 add nothing to a dot product; every other value is kept.
        if (std::bit_cast<std::uint32_t>(vector[i]) != 0)
            components.emplace_back(static_cast<std::uint16_t>(i), vector[i]);
    }
    store(out, rowid);
    store(out, static_cast<std::uint16_t>(std::min<std::size_t>(vector.size(), 0xFFFF)));
    store(out, static_cast<std::uint16_t>(components.size()));
    for (const auto& [index, value] : components) {
        store(out, index);
        store(out, value);
    }
    return out;
}

/// The dot product of `query` with the entry's vector, as the whole-vector product computes it:
/// 32-bit products summed in component order from -0.0; 0 when the lengths differ or are 0.
float entry_score(std::span<const float> query, const std::uint8_t* entry) {
    const auto dim = load<std::uint16_t>(entry + 8);
    if (dim != query.size() || dim == 0) return 0.0F;
    const auto count = load<std::uint16_t>(entry + 10);
    float sum = -0.0F;
    const std::uint8_t* at = entry + entry_head;
    for (std::uint16_t i = 0; i < count; ++i, at += component_bytes) {
        const auto index = load<std::uint16_t>(at);
        if (index >= query.size()) continue;
        sum += query[index] * load<float>(at + 2);
    }
    // The skipped components add +0 products: a sum still at -0.0 ends as +0.
    return sum + 0.0F;
}

MemoryResult<std::vector<std::uint8_t>> read_chunk(sqlite3* conn, std::string_view tier,
                                                   std::int64_t chunk) {
    auto stmt = db::Statement::prepare(
        conn, "SELECT entries FROM fact_vector_chunks WHERE tier = ?1 AND chunk = ?2");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_text(1, tier).bind_int64(2, chunk);
    auto row = stmt->step();
    if (!row) return std::unexpected(MemoryError::db(row.error()));
    if (!*row) return std::vector<std::uint8_t>{};
    return stmt->column_blob(0);
}

MemoryResult<void> write_chunk(sqlite3* conn, std::string_view tier, std::int64_t chunk,
                               const std::vector<std::uint8_t>& entries) {
    auto stmt = entries.empty()
                    ? db::Statement::prepare(
                          conn, "DELETE FROM fact_vector_chunks WHERE tier = ?1 AND chunk = ?2")
                    : db::Statement::prepare(
                          conn, "INSERT INTO fact_vector_chunks (tier, chunk, entries) VALUES "
                                "(?1, ?2, ?3) ON CONFLICT(tier, chunk) DO UPDATE SET entries = "
                                "excluded.entries");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_text(1, tier).bind_int64(2, chunk);
    if (!entries.empty()) stmt->bind_blob(3, entries);
    if (auto done = stmt->run(); !done) return std::unexpected(MemoryError::db(done.error()));
    return {};
}

/// The chunk of `rowid` with its entry for `rowid` replaced by `entry` (none: removed), entries
/// kept in rowid order.
std::vector<std::uint8_t> with_entry(std::span<const std::uint8_t> chunk, std::int64_t rowid,
                                     std::span<const std::uint8_t> entry) {
    std::vector<std::uint8_t> out;
    out.reserve(chunk.size() + entry.size());
    bool placed = entry.empty();
    each_entry(chunk, [&](std::int64_t id, std::size_t begin, std::size_t end) {
        if (!placed && id > rowid) {
            out.insert(out.end(), entry.begin(), entry.end());
            placed = true;
        }
        if (id != rowid) out.insert(out.end(), chunk.begin() + begin, chunk.begin() + end);
    });
    if (!placed) out.insert(out.end(), entry.begin(), entry.end());
    return out;
}

MemoryResult<void> put_entry(sqlite3* conn, std::int64_t rowid, MemoryTier tier,
                             std::span<const std::uint8_t> entry) {
    const auto name = tier_name(tier);
    const std::int64_t chunk = rowid >> chunk_shift;
    auto current = read_chunk(conn, name, chunk);
    if (!current) return std::unexpected(current.error());
    return write_chunk(conn, name, chunk, with_entry(*current, rowid, entry));
}

MemoryResult<void> ensure_tables(sqlite3* conn) {
    if (auto made = db::exec(conn, index_schema); !made)
        return std::unexpected(MemoryError::db(made.error()));
    return {};
}

/// `indexed_to`, or nothing when the index has no tables yet.
MemoryResult<std::optional<std::int64_t>> indexed_to(sqlite3* conn) {
    // The table's absence shows at the prepare, or at the first step when another connection
    // dropped it after this one read the schema.
    const auto missing = [](const DbError& error) {
        return error.message.find("no such table") != std::string::npos;
    };
    auto stmt = db::Statement::prepare(conn, "SELECT indexed_to FROM fact_vector_state WHERE id = 1");
    if (!stmt) {
        if (missing(stmt.error())) return std::optional<std::int64_t>{};
        return std::unexpected(MemoryError::db(stmt.error()));
    }
    auto row = stmt->step();
    if (!row) {
        if (missing(row.error())) return std::optional<std::int64_t>{};
        return std::unexpected(MemoryError::db(row.error()));
    }
    return std::optional<std::int64_t>(*row ? stmt->column_int64(0) : 0);
}

MemoryResult<std::int64_t> highest_fact(sqlite3* conn) {
    auto stmt = db::Statement::prepare(conn, "SELECT COALESCE(MAX(rowid), 0) FROM facts");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(MemoryError::db(row.error()));
    return *row ? stmt->column_int64(0) : 0;
}

MemoryResult<void> set_indexed_to(sqlite3* conn, std::int64_t rowid) {
    auto stmt = db::Statement::prepare(
        conn, "INSERT INTO fact_vector_state (id, indexed_to) VALUES (1, ?1) ON CONFLICT(id) DO "
              "UPDATE SET indexed_to = excluded.indexed_to");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_int64(1, rowid);
    if (auto done = stmt->run(); !done) return std::unexpected(MemoryError::db(done.error()));
    return {};
}

/// Takes in every current fact above `indexed_to`, in one immediate transaction.
MemoryResult<void> catch_up(sqlite3* conn) {
    if (auto begun = db::exec(conn, "BEGIN IMMEDIATE"); !begun)
        return std::unexpected(MemoryError::db(begun.error()));
    auto fail = [&](MemoryError error) -> MemoryResult<void> {
        (void)db::exec(conn, "ROLLBACK");
        return std::unexpected(std::move(error));
    };
    if (auto made = ensure_tables(conn); !made) return fail(made.error());
    auto from = indexed_to(conn);
    if (!from) return fail(from.error());
    auto to = highest_fact(conn);
    if (!to) return fail(to.error());
    const std::int64_t start = from->value_or(0);
    if (*to > start) {
        // Grouped by chunk, so that each chunk is read and written once.
        std::map<std::pair<std::string, std::int64_t>, std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>>>
            added;
        auto stmt = db::Statement::prepare(
            conn, "SELECT rowid, tier, embedding FROM facts WHERE rowid > ?1 AND superseded_by IS "
                  "NULL AND embedding IS NOT NULL ORDER BY rowid");
        if (!stmt) return fail(MemoryError::db(stmt.error()));
        stmt->bind_int64(1, start);
        auto read = stmt->for_each_row([&](const db::Statement& row) {
            auto vector = decode_embedding(row.column_blob(2));
            if (!vector) return; // the scan skips it too
            const std::int64_t rowid = row.column_int64(0);
            added[{row.column_text(1), rowid >> chunk_shift}].emplace_back(rowid,
                                                                            encode_entry(rowid, *vector));
        });
        if (!read) return fail(MemoryError::db(read.error()));
        for (const auto& [key, entries] : added) {
            auto chunk = read_chunk(conn, key.first, key.second);
            if (!chunk) return fail(chunk.error());
            // Entries come in rowid order: a chunk the index did not have yet is their run.
            std::vector<std::uint8_t> merged = std::move(*chunk);
            const bool fresh = merged.empty();
            for (const auto& [rowid, entry] : entries) {
                if (fresh) {
                    merged.insert(merged.end(), entry.begin(), entry.end());
                } else {
                    merged = with_entry(merged, rowid, entry);
                }
            }
            if (auto written = write_chunk(conn, key.first, key.second, merged); !written)
                return fail(written.error());
        }
        if (auto marked = set_indexed_to(conn, *to); !marked) return fail(marked.error());
    } else if (!*from) {
        if (auto marked = set_indexed_to(conn, start); !marked) return fail(marked.error());
    }
    if (auto committed = db::exec(conn, "COMMIT"); !committed)
        return fail(MemoryError::db(committed.error()));
    return {};
}

struct Scored {
    float score;
    std::int64_t rowid;
};

/// Highest score first; equal scores in row order, as the table scan's stable sort has them.
bool ranks_before(const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.rowid < b.rowid;
}

} // namespace

MemoryResult<void> index_fact(sqlite3* conn, std::int64_t rowid, MemoryTier tier,
                              std::span<const float> vector) {
    if (auto made = ensure_tables(conn); !made) return made;
    if (auto put = put_entry(conn, rowid, tier, encode_entry(rowid, vector)); !put) return put;
    // The index is complete up to here only when it was complete up to the row before; without
    // a state row, older facts may be missing and the next search takes them in.
    auto to = indexed_to(conn);
    if (!to) return std::unexpected(to.error());
    if (to->value_or(0) == rowid - 1) return set_indexed_to(conn, rowid);
    if (!*to) return set_indexed_to(conn, 0);
    return {};
}

MemoryResult<void> unindex_fact(sqlite3* conn, std::int64_t rowid, MemoryTier tier) {
    if (auto made = ensure_tables(conn); !made) return made;
    return put_entry(conn, rowid, tier, {});
}

MemoryResult<std::optional<std::vector<SearchHit>>>
indexed_fact_search(const db::TierDb& tier_db, std::span<const float> vector, MemoryTier tier,
                    std::size_t limit) {
    using Answer = std::optional<std::vector<SearchHit>>;
    limit = std::max<std::size_t>(limit, 1);
    auto lock = tier_db.lock();
    sqlite3* conn = lock.get();
    {
        auto to = indexed_to(conn);
        auto top = highest_fact(conn);
        if (!to || !top) return Answer{};
        // A store that never held a fact has nothing to take in or find: no tables are made
        // for it here (a write on a search of a new store), the first fact written makes them.
        if (!*to && *top == 0) return Answer{std::vector<SearchHit>{}};
        if (!*to || **to < *top) {
            if (auto caught = catch_up(conn); !caught) {
                QLOG_DEBUG(log_target, "fact index not brought up to date; the facts are scanned",
                           {{"error", caught.error().display()}});
                return Answer{};
            }
        }
    }

    std::vector<Scored> scored;
    {
        auto stmt = db::Statement::prepare(
            conn, "SELECT entries FROM fact_vector_chunks WHERE tier = ?1 ORDER BY chunk");
        if (!stmt) return Answer{};
        stmt->bind_text(1, tier_name(tier));
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(MemoryError::db(row.error()));
            if (!*row) break;
            const auto chunk = stmt->column_blob_view(0);
            each_entry(chunk, [&](std::int64_t rowid, std::size_t begin, std::size_t) {
                scored.push_back({entry_score(vector, chunk.data() + begin), rowid});
            });
        }
    }

    if (scored.empty()) return Answer{std::vector<SearchHit>{}};
    auto row_of = db::Statement::prepare(
        conn, "SELECT id, subject, predicate, object FROM facts WHERE rowid = ?1 AND tier = ?2 AND "
              "superseded_by IS NULL AND embedding IS NOT NULL");
    if (!row_of) return std::unexpected(MemoryError::db(row_of.error()));
    std::vector<SearchHit> hits;
    std::vector<std::int64_t> stale;
    // Ranked a few more than asked, and all of them should stale entries use those up.
    std::size_t ranked = std::min(scored.size(), limit + 8);
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(ranked),
                      scored.end(), ranks_before);
    for (std::size_t i = 0; i < scored.size() && hits.size() < limit; ++i) {
        if (i == ranked) {
            std::sort(scored.begin() + static_cast<std::ptrdiff_t>(ranked), scored.end(), ranks_before);
            ranked = scored.size();
        }
        row_of->reset();
        row_of->bind_int64(1, scored[i].rowid).bind_text(2, tier_name(tier));
        auto row = row_of->step();
        if (!row) return std::unexpected(MemoryError::db(row.error()));
        if (!*row) {
            stale.push_back(scored[i].rowid);
            continue;
        }
        hits.push_back({row_of->column_text(0),
                        row_of->column_text(1) + " " + row_of->column_text(2) + " " + row_of->column_text(3),
                        std::nullopt, static_cast<double>(scored[i].score), tier,
                        MemoryPartition::Semantic});
    }
    // Entries of facts superseded without the index's knowledge go now; a failure leaves them
    // for the next search to pass over again.
    if (!stale.empty() && db::exec(conn, "BEGIN IMMEDIATE")) {
        bool done = true;
        for (std::int64_t rowid : stale) done = done && unindex_fact(conn, rowid, tier).has_value();
        (void)db::exec(conn, done ? "COMMIT" : "ROLLBACK");
    }
    return Answer{std::move(hits)};
}

} // namespace qorva_memory
