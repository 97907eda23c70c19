#pragma once
// The records that travel through the memory interface: episodes (P2), facts (P3), procedures
// (P4), user-model entries (P5), search queries and hits, and the reports of consolidation and
// compaction.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_base/ids.hpp>
#include <qorva_memory/types.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_memory {

enum class EpisodeStatus : std::uint8_t { Active = 0, Archived = 1 };

/// "active" or "archived".
[[nodiscard]] std::string_view episode_status_name(EpisodeStatus status);

/// One P2 record; the members are the columns of the `episodes` table.
struct Episode {
    qorva_base::Uuid id{};
    MemoryTier tier = MemoryTier::Project;
    std::int64_t ts = 0; // Unix seconds; 0 is replaced by the current time on insert
    std::string episode_type{};
    std::string summary{};
    std::vector<std::string> atomic_facts{};
    std::string source{};
    std::string source_product{};
    std::optional<std::string> session_id{};
    std::optional<std::string> project_root{};
    double decay_score = 1.0;
    EpisodeStatus status = EpisodeStatus::Active;

    friend bool operator==(const Episode&, const Episode&) = default;
};

/// One P3 assertion.
struct Fact {
    qorva_base::Uuid id{};
    MemoryTier tier = MemoryTier::Project;
    std::int64_t ts = 0; // Unix seconds; 0 is replaced by the current time on write
    std::string subject{};
    std::string predicate{};
    std::string object{};
    double confidence = 0.0;
    std::optional<qorva_base::Uuid> source_episode{};
    std::optional<qorva_base::Uuid> superseded_by{}; // never written from the record

    friend bool operator==(const Fact&, const Fact&) = default;
};

enum class ProcedureStatus : std::uint8_t { Staged = 0, Active = 1, Archived = 2, Pinned = 3 };

/// "staged", "active", "archived" or "pinned".
[[nodiscard]] std::string_view procedure_status_name(ProcedureStatus status);
/// Exactly one of the four names; otherwise "unknown procedure status: <text>".
[[nodiscard]] std::expected<ProcedureStatus, std::string>
parse_procedure_status(std::string_view text);

/// One P4 record, in the column order of the `procedures` table.
struct Procedure {
    qorva_base::Uuid id{};
    MemoryTier tier = MemoryTier::Project;
    std::int64_t ts = 0;
    std::string name{};
    std::string description{};
    std::string artifact{};
    ProcedureStatus status = ProcedureStatus::Staged;
    std::string created_by{};
    double thompson_alpha = 1.0;
    double thompson_beta = 1.0;
    std::int64_t use_count = 0;
    std::int64_t success_count = 0;

    friend bool operator==(const Procedure&, const Procedure&) = default;
};

/// One P5 row.
struct UserModelEntry {
    std::string key{};
    nlohmann::json value{};
    std::int64_t ts = 0;

    friend bool operator==(const UserModelEntry&, const UserModelEntry&) = default;
};

/// The argument of a hybrid search.
struct SearchQuery {
    std::string text{};
    std::optional<std::vector<std::string>> entities{};
    std::optional<std::uint32_t> word_budget{};
    std::size_t limit = 0; // 0 counts as 1
    MemoryTier tier = MemoryTier::Project;
    std::optional<MemoryPartition> partition{}; // absent: episodic
    std::uint8_t kg_depth = 0;

    friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

/// One search result; the order of the returned list is the ranking.
struct SearchHit {
    std::string id{};
    std::string summary{};
    std::optional<std::string> session_id{};
    double score = 0.0;
    MemoryTier tier = MemoryTier::Project;
    MemoryPartition partition = MemoryPartition::Episodic;

    friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

/// The result of one consolidation cycle.
struct DreamReport {
    std::uint64_t summaries_written = 0;
    std::uint64_t facts_extracted = 0;
    std::uint64_t procedures_staged = 0;
    std::uint64_t kg_edges_inferred = 0;
    std::uint64_t episodes_rescored = 0;
    // Whole milliseconds of one cycle; 64 bits hold 584 million years of them.
    std::uint64_t duration_ms = 0;

    friend bool operator==(const DreamReport&, const DreamReport&) = default;
};

/// The result of compacting the working partition.
struct CompactionReport {
    std::uint64_t tokens_before = 0;
    std::uint64_t tokens_after = 0;
    std::uint64_t turns_compacted = 0;
    std::uint64_t episodes_written = 0;

    friend bool operator==(const CompactionReport&, const CompactionReport&) = default;
};

} // namespace qorva_memory
