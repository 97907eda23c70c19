#pragma once
// Hybrid episode search within one tier: a full-text list (FTS5, bm25), a vector list (vec0
// nearest neighbours, or a dot-product scan of the stored embeddings when that yields nothing)
// and a knowledge-graph list (episodes naming nodes near the query's entities), fused by
// reciprocal rank (k = 60), at most 3 hits per session, cut to an optional word budget.
//
//     auto hits = qorva_memory::search_basic(databases, embedder, query);   // episodes only
//
// The router's `search` adds the access checks and, when the caller may read facts, the tier's
// current facts ranked by similarity after the episode hits.

#include <memory>
#include <qorva_memory/db/tier_db.hpp>
#include <qorva_memory/embed/hashed.hpp>
#include <qorva_memory/memory.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_memory {

/// One entry of a candidate list; the list's order is its ranking.
struct CandidateEpisode {
    std::string id;
    std::string summary;
    std::optional<std::string> session_id;
    float score = 0.0F;
};

/// The words of `text` (split at Unicode white space), each cut to its alphanumeric characters,
/// quoted and joined by " OR "; `""` when none remains.
[[nodiscard]] std::string fts_match_expression(std::string_view text);

/// The episode hits of `query` (see the file comment). Errors: `Embedding`, `Db`.
[[nodiscard]] MemoryResult<std::vector<SearchHit>>
search_basic(const db::TierDbSet& databases, const Embedder& embedder, const SearchQuery& query);
/// `search_basic` that leaves the query's vector in `vector` (on success, and on any failure
/// after the embedding), for the fact list that follows without embedding the text again.
[[nodiscard]] MemoryResult<std::vector<SearchHit>>
search_episodes(const db::TierDbSet& databases, const Embedder& embedder, const SearchQuery& query,
                std::vector<float>& vector);

/// The tier's current facts with an embedding, by dot product with `vector`, at most
/// max(limit, 1): from the fact vector index (fact_index.hpp), and by a scan of the table when
/// the index cannot serve.
[[nodiscard]] MemoryResult<std::vector<SearchHit>>
scan_fact_vectors(const db::TierDb& tier_db, std::span<const float> vector, MemoryTier tier,
                  std::size_t limit);
/// The same answer from a scan of every fact's embedding, without the index.
[[nodiscard]] MemoryResult<std::vector<SearchHit>>
scan_fact_vectors_unindexed(const db::TierDb& tier_db, std::span<const float> vector,
                            MemoryTier tier, std::size_t limit);

/// Score 1 / (i + k + 1) per list position, summed per id; the first list holding an id gives
/// its summary and session.
[[nodiscard]] std::vector<SearchHit>
fuse_search_results(const std::vector<std::vector<CandidateEpisode>>& lists, double k,
                    MemoryTier tier);
/// Keeps at most `cap` hits per session (hits without one always stay), in order.
[[nodiscard]] std::vector<SearchHit> cap_hits_per_session(std::vector<SearchHit> hits, std::size_t cap);
/// Keeps the leading hits while the running word count of their summaries stays within `budget`.
[[nodiscard]] std::vector<SearchHit> apply_word_budget(std::vector<SearchHit> hits, std::uint32_t budget);

} // namespace qorva_memory
