#pragma once
// The registry of agent definitions a run can delegate to, by name, each with where it came
// from. Plugins contribute agents through `insert_plugin_agent`; the first agent of a name
// stays.
//
//     auto agents = qorva_agent::AgentRegistry::create();
//     if (auto added = agents->insert_plugin_agent(definition); !added) {
//         QLOG_WARN(target, "plugin agent registration skipped (duplicate)",
//                   {{"agent", definition.name}, {"error", added.error()}});
//     }
//
// Shared between threads: every operation takes the registry's mutex, so a check and the
// insertion it decides cannot be split by another registration.

#include <qorva_agent/slash/agent_definitions.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qorva_agent {

/// Where a registered agent came from.
enum class AgentSourceKind { Builtin, User, Project, Plugin };

struct AgentSource {
    AgentSourceKind kind = AgentSourceKind::Builtin;
    /// "plugin" for plugin agents.
    std::string label;
    friend bool operator==(const AgentSource&, const AgentSource&) = default;
};

/// One registered agent: the definition and its source marker.
struct AgentEntry {
    slash::AgentDefinition definition;
    AgentSource source;
    friend bool operator==(const AgentEntry&, const AgentEntry&) = default;
};

/// One line of the registry's summary listing.
struct AgentSummary {
    std::string name;
    AgentSource source;
    friend bool operator==(const AgentSummary&, const AgentSummary&) = default;
};

class AgentRegistry {
public:
    /// An empty registry with fresh random hashing keys.
    AgentRegistry();
    AgentRegistry(const AgentRegistry&) = delete;
    AgentRegistry& operator=(const AgentRegistry&) = delete;

    /// A new, empty, shared registry.
    [[nodiscard]] static std::shared_ptr<AgentRegistry> create();

    /// Files `definition` under its name (exact bytes) with the source {Plugin, "plugin"}.
    /// Refused with "agent {name} already registered" when the name is taken; the registry is
    /// then unchanged and the definition dropped.
    [[nodiscard]] std::expected<void, std::string>
    insert_plugin_agent(slash::AgentDefinition definition);

    /// A copy of the entry filed under `name`; nothing when there is none.
    [[nodiscard]] std::optional<AgentEntry> find(std::string_view name) const;
    /// Every registered agent's name and a copy of its source, in the map's order (which means
    /// nothing), copied under one hold of the lock.
    [[nodiscard]] std::vector<AgentSummary> summaries() const;
    /// The registered names in byte order.
    [[nodiscard]] std::vector<std::string> names() const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const { return size() == 0; }

private:
    struct KeyedHash {
        std::uint64_t k0 = 0;
        std::uint64_t k1 = 0;
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept;
    };
    using Map = std::unordered_map<std::string, AgentEntry, KeyedHash, std::equal_to<>>;

    mutable std::mutex m_mutex;
    Map m_entries;
};

/// A new, empty, shared name-keyed map of agents with its own random hashing keys (so two maps
/// iterate the same names in different orders): what the plugin loader files a plugin's agents
/// into when it applies the registrations.
[[nodiscard]] std::shared_ptr<AgentRegistry> new_name_map();

} // namespace qorva_agent
