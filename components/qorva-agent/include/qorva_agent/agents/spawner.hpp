#pragma once
// What the sub-agent spawner does for every child it starts: derive the child's engine
// settings, and announce the spawn and a failure on the agent bus.
//
//     qorva_agent::spawner::AgentSpawner spawner(settings);
//     spawner.with_bus(bus);
//     auto child = spawner.child_settings(request);   // no sessions, no workflows, own limits
//     spawner.emit_spawned(request.name, call_id);
//     ... run the child; on failure: spawner.emit_errored(request.name, error.display());
//
// Without a bus, and on a bus without subscribers, the announcements do nothing and fail
// nothing.

#include <qorva_agent/engine/settings.hpp>

#include <qorva_base/clock.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_agent::spawner {

/// What a spawn path asks for, one per sub-agent.
struct SubAgentRequest {
    std::string name; ///< the "agent" of every bus event about the child
    std::string prompt;
    std::optional<std::string> system_prompt; ///< absent: the parent's
    std::uint64_t max_turns = 0;
    std::uint32_t max_tokens = 0;

    friend bool operator==(const SubAgentRequest&, const SubAgentRequest&) = default;
};

/// A child started.
struct Spawned {
    std::string agent;
    std::optional<std::string> parent_call_id;
    std::uint64_t ts_ms = 0; ///< wall-clock milliseconds since the Unix epoch, 0 before it
    friend bool operator==(const Spawned&, const Spawned&) = default;
};

/// A child failed.
struct Errored {
    std::string agent;
    std::string error;
    friend bool operator==(const Errored&, const Errored&) = default;
};

/// The events this part publishes; the bus carries more kinds beside them.
using AgentEvent = std::variant<Spawned, Errored>;

/// The agent bus's sending side.
class AgentBus {
public:
    virtual ~AgentBus() = default;
    /// Hands a copy to every subscriber present now and returns how many there were; with none,
    /// the event is dropped and handed back.
    virtual std::expected<std::size_t, AgentEvent> send(AgentEvent event) = 0;
};

class AgentSpawner {
public:
    /// `clock` stamps the spawn announcements and must outlive the spawner.
    explicit AgentSpawner(engine::AgentSettings settings,
                          const qorva_base::Clock& clock = qorva_base::system_clock())
        : m_settings(std::move(settings)), m_clock(&clock) {}

    /// Attaches the bus the announcements go to.
    AgentSpawner& with_bus(std::shared_ptr<AgentBus> bus) {
        m_bus = std::move(bus);
        return *this;
    }

    [[nodiscard]] const engine::AgentSettings& settings() const { return m_settings; }

    /// A copy of the spawner's settings with the request's max_turns (always present) and
    /// max_tokens, its system prompt when it has one, and the session store, workflow detection
    /// and live workflows switched off. The spawner's own settings do not change.
    [[nodiscard]] engine::AgentSettings child_settings(const SubAgentRequest& request) const;

    /// Sends Spawned {agent, parent_call_id, now in ms} when a bus is attached.
    void emit_spawned(std::string_view agent, std::optional<std::string> parent_call_id) const;
    /// Sends Errored {agent, error} when a bus is attached.
    void emit_errored(std::string_view agent, std::string_view error) const;

private:
    engine::AgentSettings m_settings;
    std::shared_ptr<AgentBus> m_bus;
    const qorva_base::Clock* m_clock;
};

} // namespace qorva_agent::spawner
