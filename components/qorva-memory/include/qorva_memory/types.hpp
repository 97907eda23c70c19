#pragma once
// The tiers and partitions every memory record and table uses, the identity of a caller, and the
// one error type of the memory store.
//
//     auto tier = qorva_memory::parse_tier("project");        // MemoryTier::Project
//     qorva_memory::tier_name(MemoryTier::Global)             // "global"
//     qorva_memory::MemoryError::access_denied("kg", "session", "no session tier configured")
//         .display()   // "memory access denied: partition=kg tier=session reason=no session …"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_memory {

/// Where a record lives.
enum class MemoryTier : std::uint8_t { Session = 0, Project = 1, Global = 2 };

/// The kind of memory: P1 working items to P5 the user model.
enum class MemoryPartition : std::uint8_t {
    Working = 0,
    Episodic = 1,
    Semantic = 2,
    Procedural = 3,
    Core = 4,
};

/// "session", "project" or "global": the form in tables, logs, audit rows and observer events.
[[nodiscard]] std::string_view tier_name(MemoryTier tier);
/// Exactly one of the three lower-case names; otherwise "unknown tier: <text>".
[[nodiscard]] std::expected<MemoryTier, std::string> parse_tier(std::string_view text);

/// "working", "episodic", "semantic", "procedural" or "core".
[[nodiscard]] std::string_view partition_name(MemoryPartition partition);
/// "P1" to "P5", the form of plugin permission lists.
[[nodiscard]] std::string_view partition_short_name(MemoryPartition partition);

/// The identity every access-checked memory operation carries.
class CallerToken {
public:
    enum class Kind { System, MainAgent, SubAgent };

    [[nodiscard]] static CallerToken system() { return CallerToken(Kind::System, {}); }
    [[nodiscard]] static CallerToken main_agent() { return CallerToken(Kind::MainAgent, {}); }
    [[nodiscard]] static CallerToken sub_agent(std::string name) {
        return CallerToken(Kind::SubAgent, std::move(name));
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The sub-agent's name; empty for the other kinds.
    [[nodiscard]] const std::string& agent_name() const { return m_name; }
    /// "system", "main_agent" or "sub_agent", as the audit log writes it.
    [[nodiscard]] std::string_view kind_name() const;

    friend bool operator==(const CallerToken&, const CallerToken&) = default;

private:
    CallerToken(Kind kind, std::string name) : m_kind(kind), m_name(std::move(name)) {}
    Kind m_kind;
    std::string m_name;
};

/// An SQLite failure as the store reports it: the result code and the library's message.
struct DbError {
    int code = 0;
    std::string message;

    friend bool operator==(const DbError&, const DbError&) = default;
};

/// The single error type of the memory store and of every partition.
class MemoryError {
public:
    /// In discriminant order.
    enum class Kind : std::uint8_t {
        Io,
        Frontmatter,
        PathValidation,
        Db,
        AccessDenied,
        Embedding,
        Migration,
        Consolidation,
        Compaction,
        LegacyImport,
        Changelog,
        AuditLog,
        LineageCycle,
        DescendantReadDenied,
    };

    /// `detail` is the operating-system error's text.
    [[nodiscard]] static MemoryError io(std::string detail);
    [[nodiscard]] static MemoryError frontmatter(std::string path, std::string yaml_error);
    [[nodiscard]] static MemoryError path_validation(std::string text);
    [[nodiscard]] static MemoryError db(DbError error);
    [[nodiscard]] static MemoryError access_denied(std::string partition, std::string tier,
                                                   std::string reason);
    [[nodiscard]] static MemoryError embedding(std::string text);
    [[nodiscard]] static MemoryError migration(std::uint32_t version, DbError error);
    /// One of the kinds whose only data is a text (Consolidation … DescendantReadDenied,
    /// PathValidation, Embedding).
    [[nodiscard]] static MemoryError text(Kind kind, std::string text);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The specified message, e.g. "memory DB: database is locked".
    [[nodiscard]] std::string display() const;

    /// AccessDenied: the partition, tier and reason; Frontmatter: the path (first) and the YAML
    /// error (detail); Migration: the version; Db and Migration: the SQLite error.
    [[nodiscard]] const std::string& partition() const { return m_partition; }
    [[nodiscard]] const std::string& tier() const { return m_tier; }
    [[nodiscard]] const std::string& detail() const { return m_detail; }
    [[nodiscard]] const std::string& path() const { return m_partition; }
    [[nodiscard]] std::uint32_t schema_version() const { return m_version; }
    [[nodiscard]] const std::optional<DbError>& db_error() const { return m_db; }

    friend bool operator==(const MemoryError&, const MemoryError&) = default;

private:
    explicit MemoryError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    std::string m_partition; // AccessDenied partition; Frontmatter path
    std::string m_tier;
    std::string m_detail; // the text, reason, YAML error or I/O error
    std::uint32_t m_version = 0;
    std::optional<DbError> m_db;
};

} // namespace qorva_memory
