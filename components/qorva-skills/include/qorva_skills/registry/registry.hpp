#pragma once
// The loaded catalog as the agent shares it: one `SkillSummary` per skill, the registry with
// its lookups and its small cache of parsed records, MCP resource names and the context
// override a running skill hands back.
//
//     auto registry = std::make_shared<qorva_skills::SkillRegistry>(summaries);
//     if (auto* s = registry->find_summary("/lint")) show(*s);
//     qorva_skills::parse_skill_uri("docs", "skill://team/review")   // "docs:team:review"
//
// The summaries and the name index are fixed at construction and read without locking; the
// record cache (32 entries, least recently used) sits behind a mutex. `get` never waits for it:
// a busy cache counts as a miss.

#include <qorva_config/loader.hpp>
#include <qorva_skills/frontmatter/skill_file.hpp>

#include <cstddef>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qorva_skills {

/// One catalog entry.
struct SkillSummary {
    std::string name;
    std::string description;
    std::vector<std::string> paths;
    std::filesystem::path file_path; ///< skill_dir / "SKILL.md", else "<virtual:NAME>"
    std::optional<std::string> display_name;
    std::optional<std::string> when_to_use;
    /// The body, for skills that live in memory only (built-in ones, and those served by an MCP
    /// server, whose `file_path` names no file).
    std::optional<std::string> inline_body;
    std::size_t body_len = 0;
    bool user_invocable = true;
    bool hide_from_slash_command_tool = false;
    bool has_artifacts = false;
    LoadedFrom loaded_from = LoadedFrom::Skills;
    SkillSource source = SkillSource::User;

    friend bool operator==(const SkillSummary&, const SkillSummary&) = default;
};

/// The catalog entry of `record`.
[[nodiscard]] SkillSummary skill_summary_from_record(const SkillRecord& record);

/// A least-recently-used map of fixed capacity from skill name to record.
class SkillRecordCache {
public:
    explicit SkillRecordCache(std::size_t capacity) : m_capacity(capacity) {}
    /// The record, made the most recently used; nothing on a miss.
    [[nodiscard]] std::shared_ptr<const SkillRecord> get(const std::string& name);
    /// Adds or replaces, making it the most recently used; evicts the least recent when full.
    void put(std::string name, std::shared_ptr<const SkillRecord> record);
    [[nodiscard]] std::size_t size() const { return m_order.size(); }

private:
    using Entry = std::pair<std::string, std::shared_ptr<const SkillRecord>>;
    std::size_t m_capacity;
    std::list<Entry> m_order; // most recent first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};

class SkillRegistry {
public:
    static constexpr std::size_t cache_capacity = 32;

    explicit SkillRegistry(std::vector<SkillSummary> summaries);
    /// With the records the catalog loaded: a call takes a skill from these (the bytes read,
    /// and the hooks decided, at the load), never from a second read of its file.
    SkillRegistry(std::vector<SkillSummary> summaries, std::vector<SkillRecord> records);

    /// Leading "/" dropped; the name index, then the cache when its lock is free at once.
    [[nodiscard]] std::shared_ptr<const SkillRecord> get(std::string_view name) const;
    /// Leading "/" dropped; the first summary of that exact name.
    [[nodiscard]] const SkillSummary* find_summary(std::string_view name) const;

    [[nodiscard]] const std::vector<SkillSummary>& summaries() const { return m_summaries; }

    /// The cache, for the writers (the Skill tool, the cron skill runner), which wait for it.
    template <class F> decltype(auto) with_cache(F&& f) const {
        std::lock_guard lock(m_cache_mutex);
        return f(m_cache);
    }
    /// For tests: holds the cache's lock while alive.
    [[nodiscard]] std::unique_lock<std::mutex> lock_cache() const {
        return std::unique_lock(m_cache_mutex);
    }

    /// The directory whose sibling projects the Skill tool searches; set once by the bootstrap
    /// before the registry is shared.
    std::optional<std::filesystem::path> skills_root;
    /// Whether the run's project is trusted, which the hooks of a project skill that the
    /// registry holds no record of wait for; set once before the registry is shared.
    qorva_config::ProjectTrust project_trust = qorva_config::ProjectTrust::Untrusted;

private:
    std::vector<SkillSummary> m_summaries;
    std::map<std::string, std::shared_ptr<const SkillRecord>, std::less<>> m_by_name;
    mutable std::mutex m_cache_mutex;
    mutable SkillRecordCache m_cache{cache_capacity};
};

/// "{server}:{uri without a leading skill://, '/' turned into ':'}".
[[nodiscard]] std::string parse_skill_uri(std::string_view server, std::string_view uri);

/// What a running skill asks of the conversation.
struct SkillContextOverride {
    std::vector<std::string> allowed_tools;
    std::optional<std::string> model;
    std::optional<std::string> reserved; ///< always unset
    std::optional<qorva_types::EffortLevel> effort;

    friend bool operator==(const SkillContextOverride&, const SkillContextOverride&) = default;
};

/// Nothing when the record sets no model, no effort and no allowed tools.
[[nodiscard]] std::optional<SkillContextOverride> skill_context_override(const SkillRecord& record);

/// `name` without its leading "/" characters.
[[nodiscard]] std::string_view strip_leading_slashes(std::string_view name);

} // namespace qorva_skills
