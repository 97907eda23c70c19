#include <qorva_agent/agents/registry.hpp>

#include <qorva_base/siphash.hpp>

#include <algorithm>
#include <random>

namespace qorva_agent {
namespace {

std::uint64_t random_key() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

} // namespace

std::size_t AgentRegistry::KeyedHash::operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(qorva_base::siphash13(text, k0, k1));
}

AgentRegistry::AgentRegistry() : m_entries(0, KeyedHash{random_key(), random_key()}) {}

std::shared_ptr<AgentRegistry> AgentRegistry::create() { return std::make_shared<AgentRegistry>(); }

std::shared_ptr<AgentRegistry> new_name_map() { return AgentRegistry::create(); }

std::expected<void, std::string>
AgentRegistry::insert_plugin_agent(slash::AgentDefinition definition) {
    std::lock_guard lock(m_mutex);
    if (!m_entries.empty() && m_entries.find(definition.name) != m_entries.end()) {
        return std::unexpected("agent " + definition.name + " already registered");
    }
    std::string name = definition.name;
    m_entries.emplace(std::move(name),
                      AgentEntry{std::move(definition), {AgentSourceKind::Plugin, "plugin"}});
    return {};
}

std::optional<AgentEntry> AgentRegistry::find(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(name);
    if (found == m_entries.end()) return std::nullopt;
    return found->second;
}

std::vector<AgentSummary> AgentRegistry::summaries() const {
    std::lock_guard lock(m_mutex);
    std::vector<AgentSummary> out;
    out.reserve(m_entries.size());
    for (const auto& [name, entry] : m_entries) out.push_back({name, entry.source});
    return out;
}

std::vector<std::string> AgentRegistry::names() const {
    std::vector<std::string> out;
    {
        std::lock_guard lock(m_mutex);
        out.reserve(m_entries.size());
        for (const auto& [name, entry] : m_entries) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t AgentRegistry::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

} // namespace qorva_agent
