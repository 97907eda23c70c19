/*
 * Turns the memory store's enums into their text names, reads tier names back, and builds and
 * prints the store's errors. The name tables are indexed by enum value, which ties their order to
 * the enum declarations. An error factory fills only the fields its kind needs, and display
 * chooses a sentence by kind and reads the same fields back, so a change to what a kind carries
 * has to be made on both sides.
 */
#include <array>
#include <fmt/format.h>
#include <qorva_memory/types.hpp>

namespace qorva_memory {

namespace {

// The position is the enumerator's numeric value in both directions: tier_name indexes with it and
// parse_tier casts the index back. Reordering the table or the enum alone would swap names without
// an error.
constexpr std::array<std::string_view, 3> kTierNames = {"session", "project", "global"};
constexpr std::array<std::string_view, 5> kPartitionNames = {"working", "episodic", "semantic",
                                                             "procedural", "core"};
// Same order as kPartitionNames, so P3 goes with semantic and P4 with procedural.
constexpr std::array<std::string_view, 5> kPartitionShortNames = {"P1", "P2", "P3", "P4", "P5"};

} // namespace

// at() throws std::out_of_range for a value outside the table. The returned view points into a
// string literal and stays valid for the whole run.
std::string_view tier_name(MemoryTier tier) {
    return kTierNames.at(static_cast<std::size_t>(tier));
}

// The match is exact and case-sensitive: "project" is found at index 1 and becomes the tier of
// value 1, while "Project" gives the error "unknown tier: Project".
std::expected<MemoryTier, std::string> parse_tier(std::string_view text) {
    for (std::size_t i = 0; i < kTierNames.size(); ++i) {
        if (kTierNames[i] == text) return static_cast<MemoryTier>(i);
    }
    return std::unexpected(fmt::format("unknown tier: {}", text));
}

std::string_view partition_name(MemoryPartition partition) {
    return kPartitionNames.at(static_cast<std::size_t>(partition));
}

std::string_view partition_short_name(MemoryPartition partition) {
    return kPartitionShortNames.at(static_cast<std::size_t>(partition));
}

// The switch has no default, so compilers can warn when a new Kind is given no case.
std::string_view CallerToken::kind_name() const {
    switch (m_kind) {
    case Kind::System:
        return "system";
    case Kind::MainAgent:
        return "main_agent";
    case Kind::SubAgent:
        return "sub_agent";
    }
    return "system";
}

MemoryError MemoryError::io(std::string detail) {
    MemoryError e(Kind::Io);
    e.m_detail = std::move(detail);
    return e;
}

MemoryError MemoryError::frontmatter(std::string path, std::string yaml_error) {
    MemoryError e(Kind::Frontmatter);
    // For this kind m_partition carries the path of the file; display prints it as such.
    e.m_partition = std::move(path);
    e.m_detail = std::move(yaml_error);
    return e;
}

MemoryError MemoryError::path_validation(std::string text) {
    return MemoryError::text(Kind::PathValidation, std::move(text));
}

MemoryError MemoryError::db(DbError error) {
    MemoryError e(Kind::Db);
    e.m_db = std::move(error);
    return e;
}

// The refusal in ingest_kg, for instance, displays as "memory access denied: partition=kg
// tier=session reason=no session tier configured for KG ingest".
MemoryError MemoryError::access_denied(std::string partition, std::string tier,
                                       std::string reason) {
    MemoryError e(Kind::AccessDenied);
    e.m_partition = std::move(partition);
    e.m_tier = std::move(tier);
    e.m_detail = std::move(reason);
    return e;
}

MemoryError MemoryError::embedding(std::string text) {
    return MemoryError::text(Kind::Embedding, std::move(text));
}

MemoryError MemoryError::migration(std::uint32_t version, DbError error) {
    MemoryError e(Kind::Migration);
    e.m_version = version;
    e.m_db = std::move(error);
    return e;
}

// Common builder for kinds that carry nothing but a detail text.
MemoryError MemoryError::text(Kind kind, std::string text) {
    MemoryError e(kind);
    e.m_detail = std::move(text);
    return e;
}

std::string MemoryError::display() const {
    // Worked out up front because two kinds print it; it is empty when no DbError is held, so m_db
    // is not dereferenced in that case.
    const std::string db_text = m_db ? m_db->message : std::string();
    switch (m_kind) {
    case Kind::Io:
        return fmt::format("memory I/O error: {}", m_detail);
    case Kind::Frontmatter:
        return fmt::format("failed to parse frontmatter in {}: {}", m_partition, m_detail);
    case Kind::PathValidation:
        return fmt::format("path validation failed: {}", m_detail);
    case Kind::Db:
        return fmt::format("memory DB: {}", db_text);
    case Kind::AccessDenied:
        return fmt::format("memory access denied: partition={} tier={} reason={}", m_partition,
                           m_tier, m_detail);
    case Kind::Embedding:
        return fmt::format("embedding error: {}", m_detail);
    case Kind::Migration:
        return fmt::format("migration error at v{}: {}", m_version, db_text);
    case Kind::Consolidation:
        return fmt::format("memory consolidation: {}", m_detail);
    case Kind::Compaction:
        return fmt::format("memory compaction: {}", m_detail);
    case Kind::LegacyImport:
        return fmt::format("legacy import: {}", m_detail);
    case Kind::Changelog:
        // The change log's test of failed opens compares this prefix word for word.
        return fmt::format("cdc changelog: {}", m_detail);
    case Kind::AuditLog:
        return fmt::format("audit log: {}", m_detail);
    case Kind::LineageCycle:
        return fmt::format("lineage cycle: {}", m_detail);
    case Kind::DescendantReadDenied:
        return fmt::format("descendant read denied: {}", m_detail);
    }
    // Reached only by a kind value that has no case above.
    return m_detail;
}

} // namespace qorva_memory
