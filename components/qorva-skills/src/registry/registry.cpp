/*
 * Holds the skill registry: summaries for listing, and full records for running a skill. Lookup
 * drops leading slashes, tries the records given at construction and then a cache that evicts the
 * least recently used record. It also derives summaries from records and names from MCP resource
 * URIs.
 */
#include <qorva_skills/registry/registry.hpp>

namespace qorva_skills {

// "/commit" and "//commit" both give "commit". The result is a view into the caller's text.
std::string_view strip_leading_slashes(std::string_view name) {
    while (name.starts_with('/')) name.remove_prefix(1);
    return name;
}

SkillSummary skill_summary_from_record(const SkillRecord& record) {
    SkillSummary summary;
    summary.name = record.name;
    summary.description = record.description;
    summary.paths = record.paths;
    summary.file_path = record.skill_dir
                            ? std::filesystem::path(*record.skill_dir) / "SKILL.md"
                            : std::filesystem::path("<virtual:" + record.name + ">");
    summary.display_name = record.display_name;
    summary.when_to_use = record.when_to_use;
    // Skills served by an MCP server have no file either: their body stays in memory, or the
    // Skill tool could never read them back.
    if (record.source == SkillSource::Bundled || record.loaded_from == LoadedFrom::Mcp)
        summary.inline_body = record.body;
    summary.body_len = record.body_len;
    summary.user_invocable = record.user_invocable;
    summary.hide_from_slash_command_tool = record.hide_from_slash_command_tool;
    summary.has_artifacts = !record.artifacts.empty();
    summary.loaded_from = record.loaded_from;
    summary.source = record.source;
    return summary;
}

std::shared_ptr<const SkillRecord> SkillRecordCache::get(const std::string& name) {
    auto it = m_index.find(name);
    if (it == m_index.end()) return nullptr;
    // Moves the entry to the front as the most recently used. splice relinks the node, so the
    // iterators held in m_index stay valid.
    m_order.splice(m_order.begin(), m_order, it->second);
    return it->second->second;
}

void SkillRecordCache::put(std::string name, std::shared_ptr<const SkillRecord> record) {
    if (auto it = m_index.find(name); it != m_index.end()) {
        it->second->second = std::move(record);
        m_order.splice(m_order.begin(), m_order, it->second);
        return;
    }
    // Needed because a cache without capacity would otherwise call back() on an empty list.
    if (m_capacity == 0) return;
    if (m_order.size() >= m_capacity) {
        // The index entry goes first, because its key is read from the list node that the next
        // line destroys.
        m_index.erase(m_order.back().first);
        m_order.pop_back();
    }
    m_order.emplace_front(name, std::move(record));
    m_index.emplace(std::move(name), m_order.begin());
}

SkillRegistry::SkillRegistry(std::vector<SkillSummary> summaries)
    : m_summaries(std::move(summaries)) {}

SkillRegistry::SkillRegistry(std::vector<SkillSummary> summaries, std::vector<SkillRecord> records)
    : m_summaries(std::move(summaries)) {
    for (auto& record : records) {
        // Copied beforehand, because the order in which arguments are evaluated is not fixed and
        // the record is moved in the same call.
        std::string name = record.name;
        m_by_name.emplace(std::move(name), std::make_shared<const SkillRecord>(std::move(record)));
    }
}

std::shared_ptr<const SkillRecord> SkillRegistry::get(std::string_view name) const {
    name = strip_leading_slashes(name);
    if (auto it = m_by_name.find(name); it != m_by_name.end()) return it->second;
    // Doesn't wait: if another thread holds the cache, the result is null, so null doesn't prove
    // that the skill is absent. Even a lookup needs the lock, since it reorders the cache.
    std::unique_lock lock(m_cache_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return nullptr;
    return m_cache.get(std::string(name));
}

// The pointer refers to an element of m_summaries, so it must not outlive the registry.
const SkillSummary* SkillRegistry::find_summary(std::string_view name) const {
    name = strip_leading_slashes(name);
    for (const auto& summary : m_summaries) {
        if (summary.name == name) return &summary;
    }
    return nullptr;
}

std::string parse_skill_uri(std::string_view server, std::string_view uri) {
    std::string rest(uri.size() > 7 && uri.starts_with("skill://") ? uri.substr(8) : uri);
    for (char& c : rest) {
        if (c == '/') c = ':';
    }
    return std::string(server) + ":" + rest;
}

// Gives nullopt when the record sets no model, effort or tools, so a caller can tell that nothing
// is to be overridden.
std::optional<SkillContextOverride> skill_context_override(const SkillRecord& record) {
    if (!record.model && !record.effort && record.allowed_tools.empty()) return std::nullopt;
    return SkillContextOverride{record.allowed_tools, record.model, std::nullopt, record.effort};
}

} // namespace qorva_skills
