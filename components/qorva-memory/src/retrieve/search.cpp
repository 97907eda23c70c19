/*
 * Searches one memory tier by ranking its episodes in up to three independent ways, by full text,
 * by embedding and by knowledge-graph neighbourhood, then merging the rankings into one list of
 * hits. search_episodes drives the flow: the list builders return ordered candidates, fusion turns
 * positions into scores, and the per-session cap and word budget then trim the sorted result. The
 * list builders take the tier database's lock themselves and pass failures up as a MemoryError.
 * Facts have a separate vector search that tries an index first and falls back to scoring stored
 * rows.
 */
#include <qorva_memory/retrieve/search.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/kg/graph.hpp>
#include <qorva_memory/retrieve/fact_index.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace qorva_memory {

namespace {

// Damps the gap between neighbouring ranks in fusion: the first place in a list is worth 1/61 and
// the second 1/62, so appearing in two lists outweighs a top place in one.
constexpr double fusion_k = 60.0;
constexpr std::size_t per_session_cap = 3;
constexpr std::size_t nodes_per_seed = 128;

// Vectors of different lengths score 0 instead of failing, so a row stored with another dimension
// stays in a scan's results with a neutral score. The sum starts at negative zero because adding
// that to any float, including negative zero, leaves it unchanged.
float dot(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) return 0.0F;
    float sum = -0.0F;
    for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

// Makes a name match literally inside a LIKE pattern: a_b% becomes a\_b\%. The statement that uses
// the result must declare ESCAPE '\', as the one in kg_list does.
std::string escape_like(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

MemoryResult<std::vector<CandidateEpisode>> fts_list(const db::TierDb& tier_db,
                                                     const SearchQuery& query, std::size_t limit) {
    // Declared before the statement so that it is destroyed after it: the statement is finalized
    // while the lock is still held.
    auto lock = tier_db.lock();
    // SQLite's bm25 gives better matches smaller values, hence the ascending order. The value
    // itself is not carried over; candidates get score 0 because fusion reads their position
    // alone.
    auto stmt = db::Statement::prepare(
        lock.get(), "SELECT episodes.id, episodes.summary, episodes.session_id, "
                    "bm25(episodes_fts) AS s\nFROM episodes_fts\nJOIN episodes ON episodes.rowid "
                    "= episodes_fts.rowid\nWHERE episodes_fts MATCH ?1 AND episodes.tier = ?2\n"
                    "ORDER BY s ASC\nLIMIT ?3");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_text(1, fts_match_expression(query.text))
        .bind_text(2, tier_name(query.tier))
        .bind_int64(3, static_cast<std::int64_t>(limit));
    std::vector<CandidateEpisode> out;
    auto read = stmt->for_each_row([&](const db::Statement& row) {
        out.push_back({row.column_text(0), row.column_text(1), row.column_optional_text(2), 0.0F});
    });
    if (!read) return std::unexpected(MemoryError::db(read.error()));
    return out;
}

/// Whether the vec0 table `table` certainly holds no vector. sqlite-vec keeps one row of its
/// "<table>_rowids" table per vector, and the store itself writes none, so the nearest-neighbour
/// query (whose preparation alone connects the virtual table) usually has nothing to find. When
/// that table is missing or cannot be read the answer is no, and the query runs.
bool vector_table_is_empty(sqlite3* conn, const std::string& table) {
    auto any = db::Statement::prepare(conn, fmt::format("SELECT 1 FROM \"{}_rowids\" LIMIT 1", table));
    if (!any) return false;
    auto row = any->step();
    return row && !*row;
}

MemoryResult<std::vector<CandidateEpisode>> knn_list(const db::TierDb& tier_db, std::size_t dim,
                                                     std::span<const float> vector,
                                                     MemoryTier tier, std::size_t limit) {
    // Dimension 384 uses the unsuffixed table name, while any other gets its own table, for
    // example vec_episodes_768 for 768.
    const std::string table = dim == 384 ? "vec_episodes" : fmt::format("vec_episodes_{}", dim);
    auto lock = tier_db.lock();
    {
        auto exists = db::Statement::prepare(
            lock.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = ?1 AND type = 'table'");
        // A failed or negative existence check yields an empty list and not an error, which makes
        // search_episodes fall back to scanning the stored embeddings.
        if (!exists) return std::vector<CandidateEpisode>{};
        exists->bind_text(1, table);
        auto row = exists->step();
        if (!row || !*row || exists->column_int64(0) == 0) return std::vector<CandidateEpisode>{};
    }
    if (vector_table_is_empty(lock.get(), table)) return std::vector<CandidateEpisode>{};
    // The k constraint limits the nearest-neighbour lookup itself, while tier and status are
    // tested on the joined episode row. The list can therefore be shorter than the limit, or empty
    // even though the table holds vectors.
    auto stmt = db::Statement::prepare(
        lock.get(), fmt::format("SELECT e.id, e.summary, e.session_id, v.distance\nFROM {} v\n"
                                "JOIN episodes e ON e.rowid = v.rowid\nWHERE v.embedding MATCH ?1\n"
                                "AND k = ?2\nAND e.tier = ?3\nAND e.status = 'active'\n"
                                "ORDER BY v.distance ASC",
                                table));
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    const auto blob = encode_embedding(vector);
    stmt->bind_blob(1, blob).bind_int64(2, static_cast<std::int64_t>(limit)).bind_text(3, tier_name(tier));
    std::vector<CandidateEpisode> out;
    auto read = stmt->for_each_row([&](const db::Statement& row) {
        // Distance is turned into a similarity that falls as distance grows: 0 gives 1, 1 gives
        // 0.5 and 3 gives 0.25.
        const auto distance = static_cast<float>(row.column_double(3));
        out.push_back({row.column_text(0), row.column_text(1), row.column_optional_text(2),
                       1.0F / (1.0F + distance)});
    });
    if (!read) return std::unexpected(MemoryError::db(read.error()));
    return out;
}

/// Rows of `sql` (?1 = the tier) with their BLOB at `blob_column` scored by dot product with
/// `vector`, highest first (stable), at most `limit`; rows whose BLOB does not decode are left out.
template <class T, class Make>
MemoryResult<std::vector<T>> scan_vectors(const db::TierDb& tier_db, std::string_view sql,
                                          MemoryTier tier, int blob_column,
                                          std::span<const float> vector, std::size_t limit,
                                          Make make) {
    std::vector<std::pair<float, T>> scored;
    {
        auto lock = tier_db.lock();
        auto stmt = db::Statement::prepare(lock.get(), sql);
        if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
        stmt->bind_text(1, tier_name(tier));
        // The row is scored and copied into a T inside the callback, so nothing refers to the
        // statement once the block ends and sorting runs after the lock is released.
        auto read = stmt->for_each_row([&](const db::Statement& row) {
            auto stored = decode_embedding(row.column_blob(blob_column));
            if (!stored) return;
            const float score = dot(vector, *stored);
            scored.emplace_back(score, make(row, score));
        });
        if (!read) return std::unexpected(MemoryError::db(read.error()));
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<T> out;
    // Every decodable row has been scored by now; the limit only decides how many leave, and a
    // limit of 0 gives an empty result.
    for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(std::move(scored[i].second));
    return out;
}

MemoryResult<std::vector<CandidateEpisode>> scan_episode_vectors(const db::TierDb& tier_db,
                                                                 std::span<const float> vector,
                                                                 MemoryTier tier,
                                                                 std::size_t limit) {
    // Column 3 is the embedding in this select list, so the index must move with the columns.
    return scan_vectors<CandidateEpisode>(
        tier_db,
        "SELECT id, summary, session_id, embedding FROM episodes\nWHERE tier = ?1 AND embedding "
        "IS NOT NULL AND status = 'active'",
        tier, 3, vector, limit, [](const db::Statement& row, float score) {
            return CandidateEpisode{row.column_text(0), row.column_text(1),
                                    row.column_optional_text(2), score};
        });
}

/// Whether the tier holds any episode, archived ones included: every candidate list joins the
/// tier's episodes, so without one all of them are empty. A failing check answers yes, leaving
/// the lists to run (and report the database's fault).
bool tier_holds_episodes(const db::TierDb& tier_db, MemoryTier tier) {
    auto lock = tier_db.lock();
    auto stmt = db::Statement::prepare(lock.get(), "SELECT 1 FROM episodes WHERE tier = ?1 LIMIT 1");
    if (!stmt) return true;
    stmt->bind_text(1, tier_name(tier));
    auto row = stmt->step();
    // Yes on a failed step or on a found row; no only when the query ran and returned nothing.
    return !row || *row;
}

// Works in four steps: entity names to node ids, ids to nearby nodes, nodes to their names, and
// names to active episodes whose summary contains them. A query without entities, or whose
// entities match no node, gives an empty list.
MemoryResult<std::vector<CandidateEpisode>> kg_list(const db::TierDb& tier_db,
                                                    const SearchQuery& query, std::size_t limit) {
    std::vector<CandidateEpisode> out;
    if (!query.entities || query.entities->empty()) return out;
    // One lock spans all the steps, since every statement and kg_neighbors use this same raw
    // connection.
    auto lock = tier_db.lock();
    sqlite3* conn = lock.get();
    std::vector<std::int64_t> seeds;
    for (const auto& entity : *query.entities) {
        auto stmt = db::Statement::prepare(conn, "SELECT id FROM kg_nodes WHERE name = ?1");
        if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
        stmt->bind_text(1, entity);
        // Several nodes may share a name, so all matching rows become seeds; an unknown name
        // simply adds none.
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(MemoryError::db(row.error()));
            if (!*row) break;
            seeds.push_back(stmt->column_int64(0));
        }
    }
    if (seeds.empty()) return out;
    // A set, because neighbourhoods of different seeds can overlap and a shared node should be
    // looked up once.
    std::unordered_set<std::int64_t> reached;
    for (std::int64_t seed : seeds) {
        auto near = kg_neighbors(conn, seed, nodes_per_seed, query.kg_depth);
        if (!near) return std::unexpected(near.error());
        for (const auto& [id, depth] : *near) reached.insert(id);
    }
    std::vector<std::string> names;
    for (std::int64_t id : reached) {
        auto stmt = db::Statement::prepare(conn, "SELECT name FROM kg_nodes WHERE id = ?1");
        if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
        stmt->bind_int64(1, id);
        auto row = stmt->step();
        if (!row) return std::unexpected(MemoryError::db(row.error()));
        // An id the graph reached but kg_nodes does not hold fails the whole list and is not
        // skipped.
        if (!*row) return std::unexpected(MemoryError::db(DbError{100, "Query returned no rows"}));
        names.push_back(stmt->column_text(0));
    }
    // An episode whose summary mentions two of the names comes back from both queries; this keeps
    // its first appearance only, so fusion does not count it twice within this list.
    std::unordered_set<std::string> listed;
    for (const auto& name : names) {
        auto stmt = db::Statement::prepare(
            conn, "SELECT id, summary, session_id FROM episodes\nWHERE tier = ?1 AND status = "
                  "'active' AND summary LIKE ?2 ESCAPE '\\'\nLIMIT ?3");
        if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
        stmt->bind_text(1, tier_name(query.tier))
            .bind_text(2, "%" + escape_like(name) + "%")
            .bind_int64(3, static_cast<std::int64_t>(limit));
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(MemoryError::db(row.error()));
            if (!*row) break;
            std::string id = stmt->column_text(0);
            if (!listed.insert(id).second) continue;
            out.push_back({std::move(id), stmt->column_text(1), stmt->column_optional_text(2), 1.0F});
            // The limit counts episodes across all names. It is tested after adding, so it has to
            // be at least 1, which search_episodes ensures.
            if (out.size() >= limit) return out;
        }
    }
    return out;
}

} // namespace

// Turns free text into an FTS5 query matching any of its words. Characters that are not
// alphanumeric, and invalid UTF-8, are dropped, and each remaining word is quoted so that
// operators are read as plain words: C++ OR "sql"? becomes "C" OR "OR" OR "sql". Since quotes are
// dropped too, a word cannot end its own quoting. When no word is left, the result is an empty
// quoted phrase and not blank text.
std::string fts_match_expression(std::string_view text) {
    std::string out;
    for (std::string_view word : qorva_base::split_whitespace(text)) {
        std::string kept;
        for (std::size_t i = 0; i < word.size();) {
            const auto decoded = qorva_base::decode_utf8_char(word, i);
            // A decoder length of 0 still advances one byte, otherwise the loop would never end.
            const std::size_t length = decoded.length > 0 ? decoded.length : 1;
            if (decoded.status == qorva_base::Utf8Status::Valid && is_alphanumeric(decoded.code_point))
                kept.append(word.substr(i, length));
            i += length;
        }
        if (kept.empty()) continue;
        if (!out.empty()) out += " OR ";
        out += "\"" + kept + "\"";
    }
    return out.empty() ? std::string("\"\"") : out;
}

// Reciprocal rank fusion: candidates earn 1/(position + k + 1) for each place they hold, counted
// from 0, and their own scores are ignored because the lists measure different things. With k =
// 60, an episode first in one list and third in another gets 1/61 + 1/63, about 0.0323.
std::vector<SearchHit> fuse_search_results(const std::vector<std::vector<CandidateEpisode>>& lists,
                                           double k, MemoryTier tier) {
    std::vector<SearchHit> hits;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& list : lists) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& entry = list[i];
            // The map stores positions in hits, not pointers, since hits reallocates as it grows.
            // An id seen before keeps the summary and session of its first appearance and just
            // gains score.
            auto [it, inserted] = index.try_emplace(entry.id, hits.size());
            if (inserted) {
                hits.push_back(SearchHit{entry.id, entry.summary, entry.session_id, 0.0, tier,
                                         MemoryPartition::Episodic});
            }
            hits[it->second].score += 1.0 / ((static_cast<double>(i) + k) + 1.0);
        }
    }
    // Being stable, the sort leaves equal scores in order of first appearance, so the order in
    // which lists are passed settles ties.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
    return hits;
}

// Keeps the first cap hits of each session in the order given, so the input must already be sorted
// best first. Hits without a session are never capped.
std::vector<SearchHit> cap_hits_per_session(std::vector<SearchHit> hits, std::size_t cap) {
    std::vector<SearchHit> kept;
    std::map<std::string, std::size_t> per_session;
    for (auto& hit : hits) {
        // The count is compared before it is raised: with a cap of 3, a session's hits see 0, 1
        // and 2 and pass, and the fourth sees 3 and is dropped.
        if (hit.session_id && per_session[*hit.session_id]++ >= cap) continue;
        kept.push_back(std::move(hit));
    }
    return kept;
}

// Words of dropped hits still count, so the first hit that overruns the budget also ends the
// result. With a budget of 10 and summaries of 6, 5 and 2 words, the totals are 6, 11 and 13, and
// just the first is kept, though the third would have fitted. If the first summary alone is too
// long, nothing is returned.
std::vector<SearchHit> apply_word_budget(std::vector<SearchHit> hits, std::uint32_t budget) {
    std::vector<SearchHit> kept;
    std::uint32_t total = 0;
    for (auto& hit : hits) {
        total += static_cast<std::uint32_t>(qorva_base::split_whitespace(hit.summary).size());
        if (total <= budget) kept.push_back(std::move(hit));
    }
    return kept;
}

MemoryResult<std::vector<SearchHit>> scan_fact_vectors(const db::TierDb& tier_db,
                                                       std::span<const float> vector,
                                                       MemoryTier tier, std::size_t limit) {
    auto indexed = indexed_fact_search(tier_db, vector, tier, limit);
    if (!indexed) return std::unexpected(indexed.error());
    // An empty optional means the index gave no answer and the rows must be scanned; an empty
    // vector inside it is a real answer and is returned as such.
    if (*indexed) return std::move(**indexed);
    return scan_fact_vectors_unindexed(tier_db, vector, tier, limit);
}

// Scores the tier's facts that have not been superseded directly from their stored embeddings. A
// hit's summary is subject, predicate and object joined by spaces, and it has no session, so a
// per-session cap would not affect it. A limit of 0 is raised to 1.
MemoryResult<std::vector<SearchHit>> scan_fact_vectors_unindexed(const db::TierDb& tier_db,
                                                                 std::span<const float> vector,
                                                                 MemoryTier tier,
                                                                 std::size_t limit) {
    return scan_vectors<SearchHit>(
        tier_db,
        "SELECT id, subject, predicate, object, embedding FROM facts\nWHERE tier = ?1 AND "
        "superseded_by IS NULL AND embedding IS NOT NULL",
        tier, 4, vector, std::max<std::size_t>(limit, 1), [tier](const db::Statement& row, float score) {
            return SearchHit{row.column_text(0),
                             row.column_text(1) + " " + row.column_text(2) + " " + row.column_text(3),
                             std::nullopt, static_cast<double>(score), tier,
                             MemoryPartition::Semantic};
        });
}

MemoryResult<std::vector<SearchHit>> search_basic(const db::TierDbSet& databases,
                                                  const Embedder& embedder,
                                                  const SearchQuery& query) {
    // Receives the query embedding, which callers of this variant do not need.
    std::vector<float> vector;
    return search_episodes(databases, embedder, query, vector);
}

// Besides the hits, hands the query's embedding back through vector, so a caller can reuse it
// without embedding the text again. It is assigned once embedding succeeds; if the tier is off, or
// the full-text list or the embedder fails, it keeps its old content.
MemoryResult<std::vector<SearchHit>> search_episodes(const db::TierDbSet& databases,
                                                     const Embedder& embedder,
                                                     const SearchQuery& query,
                                                     std::vector<float>& vector) {
    // full text → embed → vector (kNN, else scan) → graph → fuse → per-session cap → budget.
    const auto tier_db = db::conn_to_read(databases, query.tier);
    // A tier that is off this run has nothing to find.
    if (!tier_db) return std::vector<SearchHit>{};
    // Applies to each list and not to the final result: with a limit of 5, fusion can yield up to
    // 15 different episodes.
    const std::size_t limit = std::max<std::size_t>(query.limit, 1);
    // A tier without episodes (a new store, or one that only holds facts) has nothing for the
    // full-text and vector lists to find: their statements, the costliest of the search, are
    // not run. The graph list still runs, since its lookups can fail on their own.
    const bool has_episodes = tier_holds_episodes(*tier_db, query.tier);
    std::vector<CandidateEpisode> text_list;
    if (has_episodes) {
        auto listed = fts_list(*tier_db, query, limit);
        if (!listed) return std::unexpected(listed.error());
        text_list = std::move(*listed);
    }
    // Runs even when the tier has no episodes, because the caller still receives the vector. No
    // lock is held here, as the list helpers release theirs on return.
    auto embedded = embedder.embed(query.text);
    if (!embedded) return std::unexpected(embedded.error());
    vector = std::move(*embedded);
    std::vector<CandidateEpisode> vector_list;
    if (has_episodes) {
        auto listed = knn_list(*tier_db, embedder.dim(), vector, query.tier, limit);
        if (!listed) return std::unexpected(listed.error());
        // An empty answer covers a missing table, an empty one, and neighbours that were all
        // filtered out; the scan then reads the embeddings kept in the episode rows. The check
        // below covers whichever of the two results is now held.
        if (listed->empty()) listed = scan_episode_vectors(*tier_db, vector, query.tier, limit);
        if (!listed) return std::unexpected(listed.error());
        vector_list = std::move(*listed);
    }
    auto graph_list = kg_list(*tier_db, query, limit);
    if (!graph_list) return std::unexpected(graph_list.error());
    auto hits = fuse_search_results({text_list, vector_list, *graph_list}, fusion_k, query.tier);
    // The cap comes before the budget so that hits it removes do not use up words, and both rely
    // on the order fusion produced.
    hits = cap_hits_per_session(std::move(hits), per_session_cap);
    if (query.word_budget) hits = apply_word_budget(std::move(hits), *query.word_budget);
    return hits;
}

} // namespace qorva_memory
